// The view cube, the compass rose and the toolbar pictures, offscreen: the
// cube's table and angle rules, its captions, hits, clicks and drags, the
// rose's heading text, clicks and drags.

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QMouseEvent>

#include <cmath>
#include <vector>

#include "support/gui/artefacts.h"
#include "view3d/navigation_overlays.h"

namespace tarvik {
namespace {

void sendMouse(QWidget* widget, QEvent::Type type, QPointF at, Qt::MouseButton button, Qt::MouseButtons held)
{
    QMouseEvent event(type, at, widget->mapToGlobal(at), button, held, Qt::NoModifier);
    QApplication::sendEvent(widget, &event);
}

struct LookAt {
    float yaw, pitch;
};

TEST(ViewCube, GeometryTable)
{
    const auto& table = tarvikViewCubeGeometry();
    ASSERT_EQ(table.size(), 26u);
    const char* faces[] = {"TOP", "BOTTOM", "S", "N", "E", "W"};
    const char* labels[] = {"TOP", "BOTTOM", "SOUTH", "NORTH", "EAST", "WEST"};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(table[i].faceName, QString::fromLatin1(faces[i]));
        EXPECT_EQ(table[i].label, QString::fromLatin1(labels[i]));
        EXPECT_EQ(table[i].polygon.size(), 8u);
    }
    EXPECT_EQ(table[0].colour, QColor(162, 112, 58));
    EXPECT_EQ(table[1].colour, QColor(112, 102, 92));
    EXPECT_EQ(table[2].colour, QColor(86, 94, 112));
    // Edges and corners in x, y, z order (z innermost), 4 and 6 outline points.
    EXPECT_EQ(table[6].direction, (std::array<float, 3>{-1, -1, -1}));
    EXPECT_EQ(table[6].polygon.size(), 6u);
    EXPECT_EQ(table[7].direction, (std::array<float, 3>{-1, -1, 0}));
    EXPECT_EQ(table[7].polygon.size(), 4u);
    EXPECT_EQ(table[25].direction, (std::array<float, 3>{1, 1, 1}));
    EXPECT_EQ(table[25].label, QStringLiteral("TOP NORTH-EAST"));
    EXPECT_TRUE(table[25].faceName.isEmpty());
    // An edge of a side and the top: the mean of both colours, truncated.
    for (const ViewCubeElement& e : table)
        if (e.direction == std::array<float, 3>{1, 0, 1})
            EXPECT_EQ(e.colour, QColor(124, 103, 85));
    // Every outline point lies on the cube's surface.
    for (const ViewCubeElement& e : table)
        for (const auto& p : e.polygon)
            EXPECT_NEAR(std::max({std::abs(p[0]), std::abs(p[1]), std::abs(p[2])}), 1.0f, 1e-6f);
    EXPECT_EQ(&tarvikViewCubeGeometry(), &table);
}

TEST(ViewCube, AnglesAndLabels)
{
    struct Case {
        float x, y, z, yaw, pitch;
        const char* label;
    };
    const Case cases[] = {
        {0, -1, 0, 0.0f, -90.0f, "SOUTH"},           {1, 0, 0, -90.0f, -90.0f, "EAST"},
        {-1, 0, 0, 90.0f, -90.0f, "WEST"},           {0, 1, 0, -180.0f, -90.0f, "NORTH"},
        {1, -1, 1, -45.0f, -54.7356f, "TOP SOUTH-EAST"}, {0, 0, 1, 0.0f, 0.0f, "TOP"},
        {0, 0, -1, 0.0f, -180.0f, "BOTTOM"},         {1, -1, 0, -45.0f, -90.0f, "SOUTH-EAST"},
        {-1, 1, -1, 135.0f, -125.2644f, "BOTTOM NORTH-WEST"},
    };
    for (const Case& c : cases) {
        const auto [yaw, pitch] = viewAnglesForDirection(c.x, c.y, c.z);
        EXPECT_NEAR(yaw, c.yaw, 1e-3) << c.label;
        EXPECT_NEAR(pitch, c.pitch, 1e-3) << c.label;
        EXPECT_EQ(viewCubeDirectionLabel(c.x, c.y, c.z), QString::fromLatin1(c.label));
    }
}

TEST(ViewCube, CaptionFollowsTheCamera)
{
    ViewCubeWidget cube(nullptr);
    cube.setFixedSize(128, 166);
    struct Case {
        float yaw, pitch;
        const char* caption;
    };
    const Case cases[] = {{0.0f, -90.0f, "SOUTH"},      {123.0f, 0.0f, "TOP"},  {-45.0f, -54.74f, "TOP SOUTH-EAST"},
                          {315.0f, -54.74f, "TOP SOUTH-EAST"},     {90.0f, -90.0f, "WEST"}, {-135.0f, -90.0f, "NORTH-EAST"},
                          {10.0f, -90.0f, ""},          {0.0f, -180.0f, "BOTTOM"}};
    for (const Case& c : cases) {
        cube.setCameraAngles(c.yaw, c.pitch);
        EXPECT_EQ(cube.currentViewName(), QString::fromLatin1(c.caption)) << c.yaw << " " << c.pitch;
    }
    // Changes below a hundredth of a degree are not taken.
    cube.setCameraAngles(0.0f, -90.0f);
    cube.setCameraAngles(0.005f, -90.005f);
    EXPECT_EQ(cube.yawDeg, 0.0f);
}

TEST(ViewCube, HitsClicksAndDrags)
{
    ViewCubeWidget cube(nullptr);
    cube.setFixedSize(128, 166);
    cube.setMouseTracking(true);
    std::vector<LookAt> looks;
    std::vector<QPointF> orbits;
    cube.onLookAt = [&](float yaw, float pitch) { looks.push_back({yaw, pitch}); };
    cube.onOrbit = [&](float dx, float dy) { orbits.emplace_back(dx, dy); };
    const auto& table = tarvikViewCubeGeometry();

    // The ISO button, then faces by their centres; pieces turned away are never hit.
    EXPECT_EQ(cube.hitTest(cube.isoButtonRect().center()), kViewCubeIsoHit);
    EXPECT_EQ(cube.hitTest(cube.elementScreenCentre(table[0])), 0);
    EXPECT_EQ(cube.hitTest(cube.elementScreenCentre(table[2])), 2);
    EXPECT_EQ(cube.hitTest(QPointF(2, 2)), -1);
    for (std::size_t i = 0; i < table.size(); ++i)
        EXPECT_NE(cube.hitTest(cube.elementScreenCentre(table[i])), 1) << i; // the bottom faces away

    auto click = [&](QPointF at, QPointF release) {
        sendMouse(&cube, QEvent::MouseButtonPress, at, Qt::LeftButton, Qt::LeftButton);
        sendMouse(&cube, QEvent::MouseMove, release, Qt::NoButton, Qt::LeftButton);
        sendMouse(&cube, QEvent::MouseButtonRelease, release, Qt::LeftButton, Qt::NoButton);
    };
    // The top face passes yaw 0 whatever the current yaw; a side face its angles.
    const QPointF top = cube.elementScreenCentre(table[0]);
    click(top, top + QPointF(4, 0)); // 4 px is still a click
    ASSERT_EQ(looks.size(), 1u);
    EXPECT_EQ(looks[0].yaw, 0.0f);
    EXPECT_EQ(looks[0].pitch, 0.0f);
    const QPointF south = cube.elementScreenCentre(table[2]);
    click(south, south);
    ASSERT_EQ(looks.size(), 2u);
    EXPECT_NEAR(looks[1].yaw, 0.0f, 1e-4);
    EXPECT_NEAR(looks[1].pitch, -90.0f, 1e-4);
    click(cube.isoButtonRect().center(), cube.isoButtonRect().center());
    ASSERT_EQ(looks.size(), 3u);
    EXPECT_NEAR(looks[2].yaw, -45.0f, 1e-3);
    EXPECT_NEAR(looks[2].pitch, -54.7356f, 1e-3);
    EXPECT_TRUE(orbits.empty());

    // 5 px starts an orbit drag; the release after it selects nothing.
    sendMouse(&cube, QEvent::MouseButtonPress, top, Qt::LeftButton, Qt::LeftButton);
    sendMouse(&cube, QEvent::MouseMove, top + QPointF(5, 0), Qt::NoButton, Qt::LeftButton);
    EXPECT_TRUE(cube.dragging);
    sendMouse(&cube, QEvent::MouseMove, top + QPointF(8, -2), Qt::NoButton, Qt::LeftButton);
    sendMouse(&cube, QEvent::MouseButtonRelease, top + QPointF(8, -2), Qt::LeftButton, Qt::NoButton);
    ASSERT_EQ(orbits.size(), 2u);
    EXPECT_EQ(orbits[0], QPointF(5, 0));
    EXPECT_EQ(orbits[1], QPointF(3, -2));
    EXPECT_EQ(looks.size(), 3u);
    EXPECT_FALSE(cube.dragging);

    // Hovering marks the piece under the mouse.
    sendMouse(&cube, QEvent::MouseMove, cube.isoButtonRect().center(), Qt::NoButton, Qt::NoButton);
    EXPECT_EQ(cube.hoverIndex, kViewCubeIsoHit);
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&cube, &leave);
    EXPECT_EQ(cube.hoverIndex, -1);
}

TEST(ViewCube, PictureShowsTheCubeOverItsBackground)
{
    ViewCubeWidget cube(nullptr);
    cube.setFixedSize(128, 166);
    cube.setCameraAngles(0.0f, -90.0f);
    const QImage image = cube.grab().toImage();
    ASSERT_EQ(image.size(), QSize(128, 166));
    // The south face fills the middle; the ISO button sits at the bottom.
    const QColor face = image.pixelColor(80, 72);
    const QColor button = image.pixelColor(64 - 18, 166 - 14);
    EXPECT_GT(face.blue(), 100);
    EXPECT_GT(face.blue(), face.red());
    EXPECT_NE(face, button);
    EXPECT_NE(face, image.pixelColor(10, 120)); // the panel background below the cube
    test::saveArtefact(image, QStringLiteral("view_cube_south"));
}

TEST(CompassRose, HeadingTextAndClicks)
{
    CompassRoseWidget rose(nullptr);
    rose.setFixedSize(132, 132);
    struct Case {
        double heading;
        const char* text;
    };
    const Case cases[] = {{0.0, "360"}, {359.6, "360"}, {0.4, "360"}, {90.0, "90"}, {-30.0, "330"}, {721.2, "1"}};
    for (const Case& c : cases) {
        rose.setHeading(c.heading);
        EXPECT_EQ(rose.headingText(), QString::fromLatin1(c.text) + QChar(0x00B0)) << c.heading;
    }
    rose.setHeading(-30.0);
    EXPECT_DOUBLE_EQ(rose.headingDeg, 330.0);

    std::vector<double> asked;
    rose.onHeadingChanged = [&](double h) { asked.push_back(h); };
    rose.setHeading(0.0);
    // The centre asks for north; a letter for its bearing.
    sendMouse(&rose, QEvent::MouseButtonPress, QPointF(66, 66), Qt::LeftButton, Qt::LeftButton);
    sendMouse(&rose, QEvent::MouseButtonPress, rose.letterCentre(90.0), Qt::LeftButton, Qt::LeftButton);
    sendMouse(&rose, QEvent::MouseButtonPress, rose.letterCentre(180.0) + QPointF(3, 3), Qt::RightButton,
              Qt::RightButton);
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(asked[0], 0.0);
    EXPECT_EQ(asked[1], 90.0);
    EXPECT_EQ(asked[2], 180.0);
    EXPECT_FALSE(rose.dragging);

    // A clockwise drag of 10 degrees asks for a heading 10 degrees smaller.
    asked.clear();
    const double r = rose.roseRadius() * 0.9;
    auto at = [&](double deg) {
        const double a = deg * 3.14159265358979323846 / 180.0;
        return QPointF(66 + r * std::cos(a), 66 + r * std::sin(a));
    };
    sendMouse(&rose, QEvent::MouseButtonPress, at(45.0), Qt::LeftButton, Qt::LeftButton);
    EXPECT_TRUE(rose.dragging);
    sendMouse(&rose, QEvent::MouseMove, at(55.0), Qt::NoButton, Qt::LeftButton);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_NEAR(asked[0], 350.0, 1e-6);
    // Across the -180/180 seam the step is still the short one.
    rose.lastDragAngle = 175.0;
    sendMouse(&rose, QEvent::MouseMove, at(-175.0), Qt::NoButton, Qt::LeftButton);
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_NEAR(asked[1], 350.0, 1e-6);
    sendMouse(&rose, QEvent::MouseButtonRelease, at(-175.0), Qt::LeftButton, Qt::NoButton);
    EXPECT_FALSE(rose.dragging);
    sendMouse(&rose, QEvent::MouseMove, at(10.0), Qt::NoButton, Qt::NoButton);
    EXPECT_EQ(asked.size(), 2u);

    const QImage image = rose.grab().toImage();
    test::saveArtefact(image, QStringLiteral("compass_rose"));
    // The north tick is amber; the middle carries the heading text.
    EXPECT_NE(image.pixelColor(66, 66 - static_cast<int>(rose.roseRadius() * 0.9)), image.pixelColor(2, 2));
}

TEST(ViewPresetIcons, PicturesDifferByName)
{
    const QStringList names = {QStringLiteral("fit"),  QStringLiteral("top"),    QStringLiteral("front"),
                               QStringLiteral("back"), QStringLiteral("left"),   QStringLiteral("right"),
                               QStringLiteral("bottom"), QStringLiteral("iso"), QStringLiteral("pts"),
                               QStringLiteral("edl"),  QStringLiteral("walk")};
    std::vector<QImage> images;
    for (const QString& name : names) {
        const QIcon icon = tarvikViewPresetIcon(name);
        ASSERT_FALSE(icon.isNull()) << name.toStdString();
        const QImage image = icon.pixmap(28, 28).toImage().convertToFormat(QImage::Format_ARGB32);
        EXPECT_EQ(image.size(), QSize(28, 28));
        EXPECT_EQ(image.pixelColor(0, 27).alpha(), 0) << name.toStdString(); // transparent background
        for (const QImage& earlier : images)
            EXPECT_NE(image, earlier) << name.toStdString();
        images.push_back(image);
    }
    // The top face of the "top" cube carries the highlight.
    EXPECT_EQ(images[1].pixelColor(14, 6).rgb(), QColor(245, 174, 65).rgb());
    EXPECT_EQ(images[0].pixelColor(14, 6).alpha(), 0);
}

} // namespace
} // namespace tarvik
