// Bird flights without drawing: the pose rule over a synthetic forest, the
// flight area's fallbacks and the fauna check's figures.

#include <gtest/gtest.h>

#include <QRegularExpression>

#include <cmath>
#include <memory>

#include "canopy/tree_attributes.h"
#include "scene/scene_model.h"
#include "view3d/birds.h"
#include "view3d/point_cloud_view.h"

namespace tarvik {
namespace {

// A 200 x 150 m cloud over flat ground at 300 m with trees up to 24 m.
std::shared_ptr<QtSceneModel> syntheticForest()
{
    auto model = std::make_shared<QtSceneModel>();
    // The inclusive limits give 21 x 16 = 336 points, and the outermost ones lie exactly on the
    // edges of the extent (10 x 20 = 200, 10 x 15 = 150).
    for (int i = 0; i <= 20; ++i)
        for (int j = 0; j <= 15; ++j) {
            Point p;
            p.x = static_cast<float>(10 * i);
            p.y = static_cast<float>(10 * j);
            p.z = 300.0f;
            model->points.push_back(p);
        }
    // Minimum corner first, then maximum; the top is the ground at 300 plus the tallest tree of 24
    // m.
    model->extent = {0.0, 0.0, 300.0, 200.0, 150.0, 324.0};
    DTMGrid& g = model->dtm;
    g.cols = 200;
    g.rows = 150;
    // Both vectors need cols x rows entries, and a 1 marks the cell as usable.
    g.values.assign(200 * 150, 300.0f);
    g.valid.assign(200 * 150, 1);
    g.min_value = g.max_value = 300.0f;
    // The stems run diagonally from (10, 20) to (184, 107), inside the extent. Heights cycle from
    // 12 to 24 m, and k = 12 is the first to reach 24.
    for (int k = 0; k < 30; ++k) {
        TarvikTreeAttribute t;
        t.tree_id = static_cast<std::uint32_t>(k + 1);
        t.x = static_cast<float>(10 + 6 * k);
        t.y = static_cast<float>(20 + 3 * k);
        t.HMAX = static_cast<float>(12 + (k % 13));
        t.CRAD = 2.5f;
        model->trees.push_back(t);
    }
    model->showBirds = true;
    model->birdCount = 12;
    return model;
}

TEST(Birds, PoseStatisticsOfTwelveBirdsOverASyntheticForest)
{
    auto model = syntheticForest();
    TarvikPointCloudView view(model, nullptr);
    QString text;
    EXPECT_TRUE(tarvikBirdPoseStatistics(view, &text)) << text.toStdString();
    // 2892 poses are 241 for each of the 12 birds set in the model.
    EXPECT_TRUE(text.startsWith(QStringLiteral("2892 poses of 12 bird(s): 0 outside the data extent,")))
        << text.toStdString();
    // The time per pose depends on the machine, so the rest of the text is matched by its form and
    // not by its figures.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("% among the stems \\(below the crowns\\), \\d+\\.\\d% over the "
                                                  "canopy, lowest \\d+\\.\\d\\d m above the ground, \\d+\\.\\d\\d us "
                                                  "per pose$"))
                    .match(text)
                    .hasMatch())
        << text.toStdString();
    EXPECT_EQ(view.birdArea.canopy, 24.0);

    // No bird flies lower than max(0.25 x canopy, 2.5 m) over the ground, none
    // higher than canopy + 16 m, and every bird stays in the area.
    const double low = std::max(0.25 * 24.0, 2.5);
    double lowest = 1e9, highest = -1e9;
    // Covers 100 birds, the upper limit of the count, and not just the 12 the model shows.
    for (int i = 0; i < 100; ++i)
        for (double t = 0.0; t <= 120.0; t += 0.7) {
            double x = 0, y = 0, z = 0, heading = 0;
            const double returned = view.birdPose(i, t, x, y, z, heading);
            EXPECT_DOUBLE_EQ(returned, z);
            // The ground is flat at 300 m, so subtracting it gives the height above ground at any
            // position.
            lowest = std::min(lowest, z - 300.0);
            highest = std::max(highest, z - 300.0);
            EXPECT_GE(x, 0.0);
            EXPECT_LE(x, 200.0);
            EXPECT_GE(y, 0.0);
            EXPECT_LE(y, 150.0);
        }
    EXPECT_GE(lowest, low - 1e-3);
    // The upper bound on the lowest height and the lower bound on the highest show that the birds
    // really use the band: some pass below 6.5 m and some rise above 31 m. Limits alone would also
    // hold for birds at one constant height.
    EXPECT_LT(lowest, low + 0.5);
    EXPECT_LE(highest, 24.0 + 16.0 + 1e-3);
    EXPECT_GT(highest, 24.0 + 7.0);
}

TEST(Birds, CountsAreClampedAndPosesRepeat)
{
    // Zero and negative counts become one bird, and anything above 100 is cut to 100.
    EXPECT_EQ(tarvikBirdCount(0), 1);
    EXPECT_EQ(tarvikBirdCount(-5), 1);
    EXPECT_EQ(tarvikBirdCount(12), 12);
    EXPECT_EQ(tarvikBirdCount(101), 100);

    BirdFlightArea area;
    area.minX = 100.0;
    area.maxX = 300.0;
    area.minY = 0.0;
    area.maxY = 100.0;
    area.canopy = 20.0;
    area.valid = true;
    const auto flat = [](double, double) { return 0.0; };
    // The pose depends on its arguments alone, so equal bird, time and ground give bitwise equal
    // coordinates, hence the exact comparison.
    const BirdPose a = tarvikBirdPose(area, 3, 17.25, 1.0, flat);
    const BirdPose b = tarvikBirdPose(area, 3, 17.25, 1.0, flat);
    EXPECT_EQ(a.x, b.x);
    EXPECT_EQ(a.z, b.z);
    // A bird that crosses an edge re-enters at the opposite one: over a long
    // flight its positions cover both halves of the area.
    bool west = false, east = false;
    // Ten minutes in steps of one second; x = 200 is the middle between the edges at 100 and 300.
    for (double t = 0.0; t < 600.0; t += 1.0) {
        const BirdPose p = tarvikBirdPose(area, 5, t, 1.0, flat);
        EXPECT_GE(p.x, 100.0);
        EXPECT_LE(p.x, 300.0);
        (p.x < 200.0 ? west : east) = true;
    }
    EXPECT_TRUE(west && east);
}

TEST(Birds, AreaFallsBackToTreesThenToTheSceneSquare)
{
    auto model = std::make_shared<QtSceneModel>();
    TarvikPointCloudView view(model, nullptr);
    // With neither points nor trees the square is centred on (50, 60) and reaches half of 40 to
    // each side: 50 - 20 = 30 and 60 + 20 = 80. The canopy then takes its default of 25 m.
    view.updateBirdFlightArea(50.0, 60.0, 40.0);
    EXPECT_TRUE(view.birdArea.valid);
    EXPECT_DOUBLE_EQ(view.birdArea.minX, 30.0);
    EXPECT_DOUBLE_EQ(view.birdArea.maxY, 80.0);
    EXPECT_DOUBLE_EQ(view.birdArea.canopy, 25.0);

    TarvikTreeAttribute t;
    t.x = 5.0f;
    t.y = 7.0f;
    t.HMAX = 18.0f;
    model->trees = {t, t};
    model->trees[1].x = 25.0f;
    // The area is not refreshed by changing the model, so it is updated again. The same arguments
    // now have no effect: the stems at x = 5 and x = 25 set the limits and their height sets the
    // canopy.
    view.updateBirdFlightArea(50.0, 60.0, 40.0);
    EXPECT_DOUBLE_EQ(view.birdArea.minX, 5.0);
    EXPECT_DOUBLE_EQ(view.birdArea.maxX, 25.0);
    EXPECT_DOUBLE_EQ(view.birdArea.canopy, 18.0);
}

} // namespace
} // namespace tarvik
