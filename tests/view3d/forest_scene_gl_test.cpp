// The virtual forest's other figures on a real OpenGL context: the tree-form
// family, the birds, the forester of the third-person walk view, and a
// forest placed from the tree list of a real cloud.

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QMouseEvent>
#include <QTimer>

#include <cmath>
#include <map>

#include "canopy/tree_attributes.h"
#include "forest/tree_form.h"
#include "scene_layers_gl_fixture.h"
#include "support/gui/artefacts.h"
#include "support/test_support.h"
#include "view3d/forest_gpu.h"

namespace tarvik {
namespace {

// A small pyramid model 2 x 2 x 4 model units on its foot.
ForestModelAsset pyramidModel(const QString& path, const QString& name)
{
    ForestModelAsset m;
    m.name = name;
    m.sourcePath = path;
    const float corners[5][3] = {{-1, -1, 0}, {1, -1, 0}, {1, 1, 0}, {-1, 1, 0}, {0, 0, 4}};
    for (const auto& c : corners) {
        ForestVertex v;
        v.x = c[0];
        v.y = c[1];
        v.z = c[2];
        v.nz = 1.0f;
        v.r = 0.2f;
        v.g = 0.7f;
        v.b = 0.2f;
        m.vertices.push_back(v);
    }
    m.indices = {0, 1, 4, 1, 2, 4, 2, 3, 4, 3, 0, 4, 0, 2, 1, 0, 3, 2};
    m.batches.push_back({0, static_cast<std::uint32_t>(m.indices.size()), 0});
    m.boundsMin = {-1.0f, -1.0f, 0.0f};
    m.boundsMax = {1.0f, 1.0f, 4.0f};
    m.height = 4.0f;
    m.valid = true;
    return m;
}

TarvikTreeAttribute treeAt(std::uint32_t id, float x, float y, float height, float crown)
{
    TarvikTreeAttribute t;
    t.tree_id = id;
    t.x = x;
    t.y = y;
    t.HMAX = height;
    t.CRAD = crown;
    t.CBH = 0.4f * height;
    return t;
}

struct ForestSceneGl : SceneLayersGl {
    void SetUp() override
    {
        SceneLayersGl::SetUp();
        if (IsSkipped())
            return;
        addDtm(40, 40, 0.0f);
        model->virtualForestVisible = true;
    }
};

TEST_F(ForestSceneGl, TreeFormFamilyDrawsEveryTreeWithItsForm)
{
    model->trees = {treeAt(5, 10, 10, 14, 3), treeAt(82, 25, 12, 18, 4), treeAt(9, 18, 28, 12, 3)};
    model->forestRenderingFamily = 0;
    const QImage simple = frame();
    EXPECT_EQ(view->treeFormsDrawn, 0u);
    model->forestRenderingFamily = 1;
    const QImage forms = frame();
    test::saveArtefact(forms, QStringLiteral("view3d_tree_forms"));
    EXPECT_EQ(view->treeFormsDrawn, 3u);
    EXPECT_NE(simple, forms);
    // The stems stand in the form's stem colour (trees 5 and 82 share form 5
    // of the default set): seen from the side, below the crown.
    view->setViewDirection(0.0f, -90.0f);
    const QImage side = frame();
    const TreeFormColor stem = tarvikTreeFormColor(tarvikTreeFormsDefault()[5].stemColor);
    int near = 0;
    for (double z = 0.5; z < 5.0; z += 0.5) {
        const QPoint at = screenOf(10.0, 10.0, z);
        for (int dx = -2; dx <= 2; ++dx) {
            if (!side.rect().contains(at + QPoint(dx, 0)))
                continue;
            const QColor c = side.pixelColor(at + QPoint(dx, 0));
            if (std::abs(c.red() - int(stem.red * 255)) <= 40 && std::abs(c.green() - int(stem.green * 255)) <= 40 &&
                std::abs(c.blue() - int(stem.blue * 255)) <= 40)
                ++near;
        }
    }
    EXPECT_GT(near, 3);
    view->setViewDirection(0.0f, 0.0f);
    // Another set changes the colours.
    model->treeFormSetIndex = 2;
    EXPECT_NE(frame(), forms);
    EXPECT_EQ(glError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(ForestSceneGl, BirdsFlyInTheirCountWithAModelOrTheirOwnShape)
{
    model->trees = {treeAt(1, 10, 10, 14, 3)};
    model->showBirds = true;
    const struct { int setting; std::size_t drawn; } counts[] = {{0, 1}, {12, 12}, {101, 100}};
    for (const auto& c : counts) {
        model->birdCount = c.setting;
        frame();
        EXPECT_EQ(view->birdsDrawn, c.drawn) << c.setting;
        EXPECT_FALSE(view->birdModelDrawn);
    }
    // The first model named like a bird (any case) carries the birds.
    model->forestScene.addModel(pyramidModel(QStringLiteral("/m/spruce.obj"), QStringLiteral("Spruce")));
    model->forestScene.addModel(pyramidModel(QStringLiteral("/m/eagle.obj"), QStringLiteral("Golden EAGLE")));
    frame();
    EXPECT_TRUE(view->birdModelDrawn);
    // Off: none.
    model->showBirds = false;
    frame();
    EXPECT_EQ(view->birdsDrawn, 0u);
    EXPECT_EQ(glError(), static_cast<GLenum>(GL_NO_ERROR));
}

// Changed pixels between two frames of the same size.
int changedPixels(const QImage& a, const QImage& b)
{
    int n = 0;
    for (int y = 0; y < std::min(a.height(), b.height()); ++y)
        for (int x = 0; x < std::min(a.width(), b.width()); ++x) {
            const QColor p = a.pixelColor(x, y), q = b.pixelColor(x, y);
            n += std::abs(p.red() - q.red()) + std::abs(p.green() - q.green()) + std::abs(p.blue() - q.blue()) > 30;
        }
    return n;
}

// Birds seen from afar keep a least size on the screen (a share of the
// camera distance): with the camera four times as far back they still cover
// a good part of the pixels they covered near by (near by some are drawn at
// their true size, which is larger), where birds only ever drawn at their
// true size would shrink to about a sixteenth.
TEST_F(ForestSceneGl, BirdsKeepTheirScreenSizeWhenTheCameraStepsBack)
{
    model->trees = {treeAt(1, 10, 10, 14, 3), treeAt(2, 30, 30, 16, 3)};
    model->birdCount = 40;
    const auto birdPixels = [&] {
        model->showBirds = false;
        const QImage without = frame();
        model->showBirds = true;
        return changedPixels(without, frame());
    };
    const int near = birdPixels();
    for (int i = 0; i < 7; ++i) // 1.22^7 = 4.0
        view->zoomOut();
    const int far = birdPixels();
    EXPECT_GT(near, 40);
    EXPECT_GT(far, near / 4) << "near " << near << " far " << far;
    EXPECT_EQ(glError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(ForestSceneGl, ThirdPersonForesterWearsVestAndHardHat)
{
    for (int i = -2; i <= 2; ++i) {
        Point p;
        p.x = static_cast<float>(i * 5);
        p.y = static_cast<float>(i * 5);
        p.z = 100.0f;
        model->points.push_back(p);
    }
    model->extent = {-10.0, -10.0, 100.0, 10.0, 10.0, 100.0};
    model->dtm = DTMGrid{};
    model->pointCloudVisible = false;
    view->setupWalkTestPose(0, 0);
    const QImage image = frame();
    test::saveArtefact(image, QStringLiteral("view3d_forester_third_person"));
    EXPECT_GT(countNear(image, QColor(236, 118, 28), 2), 20) << "vest";
    EXPECT_GT(countNear(image, QColor(246, 188, 48), 2), 5) << "hard hat";
    // First person: the figure is not drawn.
    view->setWalkView(0);
    EXPECT_EQ(countNear(frame(), QColor(236, 118, 28), 2), 0);
    EXPECT_EQ(glError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(ForestSceneGl, AltClickMovesTheForesterToTheClickedGround)
{
    // Points at the DTM's corners give the frame its bounds.
    for (float c : {0.0f, 40.0f}) {
        Point p;
        p.x = p.y = c;
        model->points.push_back(p);
    }
    model->extent = {0.0, 0.0, 0.0, 40.0, 40.0, 0.0};
    ASSERT_TRUE(view->placeForesterAt(10.0, 10.0, 0.0));
    view->walkTimer->stop();
    frame();
    const QPoint target = screenOf(14.0, 18.0, 0.0);
    ASSERT_TRUE(view->rect().contains(target));
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(target), view->mapToGlobal(QPointF(target)), Qt::LeftButton,
                      Qt::LeftButton, Qt::AltModifier);
    QApplication::sendEvent(view.get(), &press);
    EXPECT_TRUE(press.isAccepted());
    EXPECT_NEAR(view->foresterX, 14.0, 0.3);
    EXPECT_NEAR(view->foresterY, 18.0, 0.3);
    EXPECT_NEAR(view->foresterHeadingDeg, std::atan2(4.0, 8.0) * 180.0 / M_PI, 3.0) << "facing the way it went";
    EXPECT_NEAR(view->foresterEyeZ, 1.7, 1e-4);
    EXPECT_TRUE(view->walkMode);
}

TEST_F(ForestSceneGl, ForestPlacedFromARealTreeListDrawsEveryTree)
{
    TARVIK_REQUIRE_SHARED_FILE(source, "MixedConifer.laz");
    test::TempDir dir;
    const std::filesystem::path copy = dir / "MixedConifer.laz";
    std::filesystem::copy_file(source, copy);
    auto cloud = std::make_shared<QtSceneModel>();
    std::string error;
    PointCloudLoadTransform transform;
    ASSERT_TRUE(cloud->load(copy, 100000000, transform, error)) << error;
    const auto ids = cloud->extra_dimensions.find("treeID");
    ASSERT_NE(ids, cloud->extra_dimensions.end());
    // The tree list of the file's own segmentation: per tree id, the top
    // point's position and height above the cloud's lowest point.
    double ground = 1e300;
    for (const Point& p : cloud->points)
        ground = std::min(ground, static_cast<double>(p.z));
    std::map<long long, TarvikTreeAttribute> byId;
    for (std::size_t i = 0; i < cloud->points.size(); ++i) {
        const double id = ids->second[i];
        if (!std::isfinite(id) || id <= 0.0)
            continue;
        TarvikTreeAttribute& t = byId[static_cast<long long>(id)];
        const Point& p = cloud->points[i];
        if (t.tree_id == 0 || p.z - ground > t.HMAX) {
            t.tree_id = static_cast<std::uint32_t>(id);
            t.x = p.x;
            t.y = p.y;
            t.HMAX = static_cast<float>(p.z - ground);
            t.CRAD = 2.0f;
        }
    }
    ASSERT_GT(byId.size(), 100u);
    model->points = cloud->points;
    model->extent = cloud->extent;
    model->dtm = DTMGrid{};
    for (const auto& [id, t] : byId)
        if (t.HMAX > 0.0f)
            model->trees.push_back(t);
    model->forestRenderingFamily = 2;
    model->pointCloudVisible = false;
    model->forestScene.addModel(pyramidModel(QStringLiteral("/m/spruce.obj"), QStringLiteral("Spruce")));
    ForestPlacementOptions options;
    options.groundElevation = [this](double x, double y) {
        double z = 0.0;
        const bool ok = model->groundElevationAt(x, y, z);
        return std::make_pair(ok, z);
    };
    model->forestScene.placeTrees(model->trees, model->dtm, false, options);
    ASSERT_EQ(model->forestScene.placements.size(), model->trees.size());
    view->resetCamera();
    const QImage image = frame();
    test::saveArtefact(image, QStringLiteral("view3d_forest_mixed_conifer"));
    EXPECT_EQ(view->forestObjectsDrawn, model->trees.size()) << "every placed tree is drawn";
    if (view->forestFallbackFrames == 0)
        EXPECT_GE(view->forestDrawCounts[0] + view->forestDrawCounts[1] + view->forestDrawCounts[2],
                  model->trees.size());
    EXPECT_EQ(glError(), static_cast<GLenum>(GL_NO_ERROR));
}

} // namespace
} // namespace tarvik
