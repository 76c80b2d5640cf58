// The Height Normalization tool through the run frame: heights above ground
// from the ground result, from LAS classes or from a DTM (made on demand),
// the kept elevations and flags the elevation-domain tools rely on, the
// maximum-height limit, failures and Cancel.

#include <gtest/gtest.h>

#include <QMessageBox>

#include <cmath>
#include <vector>

#include "terrain_tool_fixture.h"

namespace tarvik {
namespace {

using test::TerrainToolFixture;
using test::child;

// Height above the plane of every point of the plot (0 for ground points).
std::vector<float> trueHeights(const QtSceneModel& s, const std::vector<float>& elevations)
{
    // The elevations are a separate argument because after a run points[i].z holds a height. The
    // vector must have at least one entry per point, since it is indexed without a check.
    std::vector<float> h;
    for (std::size_t i = 0; i < s.points.size(); ++i)
        h.push_back(static_cast<float>(elevations[i] - test::plotGround(s.points[i].x, s.points[i].y)));
    return h;
}

// The ASSERT_ lines leave only this helper, so a calling test carries on after they fail.
void expectNormalised(const QtSceneModel& s, const std::vector<float>& elevations, double tolerance)
{
    // Exact comparison: the kept elevations must be the very floats the points had before the run,
    // while the heights below get a tolerance.
    ASSERT_EQ(s.pointElevations, elevations);
    const std::vector<float> heights = trueHeights(s, elevations);
    // Points below the plane are expected at 0, not at a negative height: 0.1 under the ground
    // gives 0.0, not -0.1.
    for (std::size_t i = 0; i < s.points.size(); ++i)
        ASSERT_NEAR(s.points[i].z, std::max(0.0f, heights[i]), tolerance) << "point " << i;
    EXPECT_TRUE(s.vertical_domain_hag);
    EXPECT_TRUE(s.heightAboveGroundCloud);
    EXPECT_TRUE(s.normalizedDisplay);
    EXPECT_EQ(s.colorMode, 1);
    // The companion value is the ground elevation under the point, not its height. Checking the
    // size first makes back() on both vectors refer to the same point.
    ASSERT_EQ(s.pointCompanionValues.size(), s.points.size());
    EXPECT_NEAR(s.pointCompanionValues.back(), test::plotGround(s.points.back().x, s.points.back().y), tolerance);
}

// This returns whatever z holds at the moment, so it gives elevations only when called before a
// successful run. The failure tests call it again afterwards to show that z did not move.
std::vector<float> elevationsOf(const QtSceneModel& s)
{
    std::vector<float> z;
    for (const Point& p : s.points)
        z.push_back(p.z);
    return z;
}

TEST(HeightNormalizationTool, GroundResultGivesHeightsAndKeepsElevations)
{
    TerrainToolFixture f;
    f.plot();
    const std::vector<float> elevations = elevationsOf(f.scene());
    ASSERT_TRUE(f.run(QStringLiteral("Height Normalization"), false));
    expectNormalised(f.scene(), elevations, 1e-3);
    EXPECT_TRUE(f.loggedStart(QStringLiteral("Height Normalization PREPARE | preserving 1042 original elevations")));
    EXPECT_TRUE(f.loggedStart(QStringLiteral("Height Normalization: ")));
    EXPECT_TRUE(f.scene().visibility_mask.empty()); // every point valid

    // A second run starts again from the elevations, not from the heights.
    ASSERT_TRUE(f.run(QStringLiteral("Height Normalization"), false));
    // The vector still dates from before the first run. Had the second run taken z as elevation,
    // pointElevations would now hold heights and the first assertion of the helper would fail.
    expectNormalised(f.scene(), elevations, 1e-3);
}

TEST(HeightNormalizationTool, ExistingDtmIsMadeOnDemandOrUsedAsItIs)
{
    for (const bool withDtm : {false, true}) {
        SCOPED_TRACE(withDtm ? "DTM present" : "DTM made first");
        // A new fixture for each pass keeps the DTM of one pass from serving the other.
        TerrainToolFixture f;
        f.plot();
        f.scene().normalizationMethod = 2;
        // The tolerance below depends on this cell size: half of a 1 m cell gives the 0.15 m
        // error, and 2 m cells would double it.
        f.scene().dtmParams.resolution = 1.0f;
        if (withDtm) {
            ASSERT_TRUE(f.run(QStringLiteral("DTM"), false));
            // Drops the start line of the explicit DTM run, which the check for a DTM made on
            // demand would otherwise find.
            f.log.clear();
        }
        const std::vector<float> elevations = elevationsOf(f.scene());
        ASSERT_TRUE(f.run(QStringLiteral("Height Normalization"), false));
        // Points on the plot's rim lie half a cell outside the outermost cell
        // centres and take the edge cell's height: 0.15 m off on this slope.
        expectNormalised(f.scene(), elevations, 0.16);
        EXPECT_EQ(f.loggedStart(QStringLiteral("TOOL START | name=DTM")), !withDtm);
        ASSERT_TRUE(f.scene().dtm.usable());
        EXPECT_EQ(f.scene().rasters.back().name, QStringLiteral("DTM"));
    }
}

TEST(HeightNormalizationTool, DialogWithClassesAndMaximumHeight)
{
    TerrainToolFixture f;
    // The ground points get class 9 here, so the run depends on the class list containing more
    // than class 2.
    f.plot(9);
    const std::vector<float> elevations = elevationsOf(f.scene());
    // The answers are queued before the run, because the modal dialog blocks inside f.run() until
    // something answers it.
    test::ModalAnswerer answer;
    answer.then([](QWidget& d) {
        EXPECT_EQ(d.windowTitle(), QStringLiteral("Height Normalization Parameters"));
        EXPECT_EQ(child<QComboBox>(d, "normalizationTerrainSource")->currentIndex(), 1);
        EXPECT_EQ(child<QLineEdit>(d, "normalizationClasses")->text(), QStringLiteral("2,9"));
        child<QLineEdit>(d, "normalizationClasses")->setText(QStringLiteral("2, 9, 2"));
        child<QCheckBox>(d, "normalizationLimitMaximum")->setChecked(true);
        child<QDoubleSpinBox>(d, "normalizationMaximumHeight")->setValue(30.0);
        test::ModalAnswerer::press(d, QDialogButtonBox::Ok);
    });
    ASSERT_TRUE(f.run(QStringLiteral("Height Normalization"), true));
    EXPECT_EQ(answer.seen().size(), 1u);
    // The spaces typed into the field are gone, but the repeated class stays in the stored text.
    EXPECT_EQ(f.scene().terrainClasses, QStringLiteral("2,9,2"));

    const QtSceneModel& s = f.scene();
    const std::vector<float> heights = trueHeights(s, elevations);
    std::size_t hidden = 0;
    for (std::size_t i = 0; i < s.points.size(); ++i) {
        // A point exactly at the limit stays valid; the small margin absorbs float rounding.
        const bool above = heights[i] > 30.0f + 1e-3f;
        // The mask packs 64 points into a word, so point 130 is bit 2 of word 2. An empty mask
        // means that every point is valid.
        const bool valid = s.visibility_mask.empty() || ((s.visibility_mask[i / 64] >> (i % 64)) & 1u);
        EXPECT_EQ(valid, !above) << "point " << i;
        // A point over the limit keeps its elevation as z: at elevation 150 over ground at 110 its
        // height is 40, so z stays 150 and does not become 40.
        EXPECT_NEAR(s.points[i].z, above ? elevations[i] : std::max(0.0f, heights[i]), 1e-3);
        hidden += above;
    }
    // Without a point over the limit the loop above would pass without testing it.
    EXPECT_GT(hidden, 0u);
    // %2 stands twice in the text, and the second arg() fills both places.
    EXPECT_TRUE(f.loggedStart(QStringLiteral("HAG display validity: %1 valid, %2 invalid points (%2 above")
                                  .arg(s.points.size() - hidden)
                                  .arg(hidden)));
}

// Under a load scale of 2 a metre spans two resident units: a 15 m limit
// hides the points more than 30 units above the plane.
TEST(HeightNormalizationTool, MaximumHeightIsGivenInMetresUnderALoadScale)
{
    TerrainToolFixture f;
    f.plot();
    // Only the scale changes, not the stored coordinates, so trueHeights() still returns resident
    // units.
    f.scene().transform.scale = f.scene().scale = 2.0;
    const std::vector<float> elevations = elevationsOf(f.scene());
    test::ModalAnswerer answer;
    answer.then([](QWidget& d) {
        child<QCheckBox>(d, "normalizationLimitMaximum")->setChecked(true);
        child<QDoubleSpinBox>(d, "normalizationMaximumHeight")->setValue(15.0);
        test::ModalAnswerer::press(d, QDialogButtonBox::Ok);
    });
    ASSERT_TRUE(f.run(QStringLiteral("Height Normalization"), true));
    const QtSceneModel& s = f.scene();
    const std::vector<float> heights = trueHeights(s, elevations);
    std::size_t hidden = 0;
    for (std::size_t i = 0; i < s.points.size(); ++i) {
        // 15 m times 2 is 30 units; a limit applied without the scale would also hide points
        // between 15 and 30 units.
        const bool above = heights[i] > 30.0f + 1e-3f;
        const bool valid = s.visibility_mask.empty() || ((s.visibility_mask[i / 64] >> (i % 64)) & 1u);
        EXPECT_EQ(valid, !above) << "point " << i;
        hidden += above;
    }
    EXPECT_GT(hidden, 0u);
}

TEST(HeightNormalizationTool, FailuresLeaveThePointsAlone)
{
    struct Case {
        const char* name;
        int groundClass;
        int terrainSource; // dialog choice, -1 = no dialog
        QString finish;
        QString warning;
    };
    // The first case needs the dialog to force source 0. The second runs without one on ground
    // points of class 1, which the class list in use does not include.
    const Case cases[] = {
        {"ground result chosen without one", 1, 0, QStringLiteral("Height Normalization waiting for terrain"),
         QStringLiteral("No current ground-filter result is available. Run Ground Filtering first, select LAS "
                        "classification classes, or use the recovered Existing DTM method.")},
        {"no points in the classes", 1, -1, QStringLiteral("Height Normalization failed"),
         QStringLiteral("Fewer than three terrain-support points were found in the selected LAS classes. Select "
                        "valid terrain classes, run Ground Filtering, or use an existing DTM.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TerrainToolFixture f;
        f.plot(c.groundClass);
        const std::vector<float> elevations = elevationsOf(f.scene());
        test::ModalAnswerer answer;
        if (c.terrainSource >= 0)
            answer.then([&c](QWidget& d) {
                child<QComboBox>(d, "normalizationTerrainSource")->setCurrentIndex(c.terrainSource);
                test::ModalAnswerer::press(d, QDialogButtonBox::Ok);
            });
        // Queued after the optional dialog answer, as the warning box appears once the dialog has
        // been accepted.
        answer.pressButton(QMessageBox::Ok);
        EXPECT_FALSE(f.run(QStringLiteral("Height Normalization"), c.terrainSource >= 0));
        ASSERT_FALSE(answer.seen().empty());
        EXPECT_EQ(answer.seen().back().text, c.warning);
        EXPECT_TRUE(f.log.last().endsWith(QStringLiteral("status=") + c.finish));
        EXPECT_EQ(elevationsOf(f.scene()), elevations);
        EXPECT_FALSE(f.scene().vertical_domain_hag);
        EXPECT_FALSE(f.scene().heightAboveGroundCloud);
    }
}

// Heights whose elevations were lost cannot be normalised again: taking them
// as elevations would subtract the terrain a second time.
TEST(HeightNormalizationTool, HeightsWithoutElevationsAreRefused)
{
    TerrainToolFixture f;
    f.plot();
    f.scene().set_vertical_domain_hag(true);
    f.scene().heightAboveGroundCloud = true;
    const std::vector<float> before = elevationsOf(f.scene());
    test::ModalAnswerer answer;
    answer.pressButton(QMessageBox::Ok);
    EXPECT_FALSE(f.run(QStringLiteral("Height Normalization"), false));
    ASSERT_EQ(answer.seen().size(), 1u);
    EXPECT_TRUE(answer.seen()[0].text.contains(QStringLiteral("Original elevation Z is unavailable")));
    EXPECT_EQ(elevationsOf(f.scene()), before);
    // A refused run must not store the present z values as if they were elevations.
    EXPECT_TRUE(f.scene().pointElevations.empty());
}

TEST(HeightNormalizationTool, CancelChangesNothing)
{
    TerrainToolFixture f;
    f.plot();
    // These starting values differ from the 3 and "6" entered below, so an edit that leaked
    // through Cancel would show.
    f.scene().normalizationMethod = 1;
    f.scene().terrainClasses = QStringLiteral("2");
    const std::vector<float> elevations = elevationsOf(f.scene());
    test::ModalAnswerer answer;
    answer.then([](QWidget& d) {
        child<QComboBox>(d, "normalizationMethod")->setCurrentIndex(3);
        child<QLineEdit>(d, "normalizationClasses")->setText(QStringLiteral("6"));
        test::ModalAnswerer::press(d, QDialogButtonBox::Cancel);
    });
    EXPECT_FALSE(f.run(QStringLiteral("Height Normalization"), true));
    // One modal only: cancelling is not reported as a failure in a warning box.
    EXPECT_EQ(answer.seen().size(), 1u);
    EXPECT_EQ(elevationsOf(f.scene()), elevations);
    EXPECT_EQ(f.scene().normalizationMethod, 1);
    EXPECT_EQ(f.scene().terrainClasses, QStringLiteral("2"));
    EXPECT_TRUE(f.scene().pointElevations.empty());
    EXPECT_FALSE(f.scene().vertical_domain_hag);
    EXPECT_FALSE(f.scene().normalizedDisplay);
    EXPECT_FALSE(f.scene().dtm.usable());
}

} // namespace
} // namespace tarvik
