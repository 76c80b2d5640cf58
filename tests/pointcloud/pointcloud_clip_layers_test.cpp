#include <gtest/gtest.h>

#include "pointcloud/point_cloud.h"

namespace tarvik {
namespace {

Point at(float x, float y, std::uint32_t source) {
    Point p;
    p.x = x;
    p.y = y;
    p.source_index = source;
    return p;
}

ClipLayer square(const char* path, const char* parent, bool keep_inside) {
    ClipLayer layer;
    layer.path = path;
    layer.parent_path = parent;
    layer.polygon = {{0, 0}, {10, 0}, {10, 10}, {0, 10}};
    layer.keep_inside = keep_inside;
    return layer;
}

// Source 0 "a.las" holds points inside, on the edges and corners, and far outside the square.
struct ClipScene {
    PointCloud cloud;
    enum { kCentre, kLeftEdge, kRightEdge, kLowerLeft, kUpperLeft, kFar, kOtherSource };
    ClipScene() {
        cloud.source_paths = {"data/a.las", "data/b.las"};
        cloud.points = {at(5, 5, 0), at(0, 5, 0), at(10, 5, 0), at(0, 0, 0), at(0, 10, 0), at(50, 50, 0),
                        at(5, 5, 1)};
    }
    std::vector<bool> displayed() const {
        std::vector<bool> out;
        for (std::size_t i = 0; i < cloud.points.size(); ++i)
            out.push_back(cloud.is_point_displayed(i));
        return out;
    }
};

TEST(ClipLayers, KeepInsideShowsOnlyInsidePointsOfAnUntickedSource) {
    ClipScene scene;
    std::string error;
    ASSERT_TRUE(scene.cloud.register_clip_layer(square("clips/cut.laz", "data/a.las", true), error)) << error;
    ASSERT_EQ(scene.cloud.source_paths.size(), 3u);
    EXPECT_EQ(scene.cloud.source_paths[2], "clips/cut.laz");
    const ClipLayer* layer = scene.cloud.find_clip_layer("clips/cut.laz");
    ASSERT_NE(layer, nullptr);
    EXPECT_EQ(layer->indices, (std::vector<std::uint32_t>{0, 1, 3}));

    EXPECT_EQ(scene.displayed(), std::vector<bool>(7, true));
    scene.cloud.set_source_enabled(0, false);
    scene.cloud.rebuild_clip_index();
    //                       centre left  right  lower-left upper-left far   other source
    EXPECT_EQ(scene.displayed(), (std::vector<bool>{true, true, false, true, false, false, true}));

    // The clip's own source unticked too: the layer is inactive.
    scene.cloud.set_source_enabled(2, false);
    scene.cloud.rebuild_clip_index();
    EXPECT_EQ(scene.displayed(), (std::vector<bool>{false, false, false, false, false, false, true}));
}

TEST(ClipLayers, KeepOutsideShowsExactlyThePointsOutside) {
    ClipScene scene;
    std::string error;
    ASSERT_TRUE(scene.cloud.register_clip_layer(square("clips/cut.laz", "data/a.las", false), error)) << error;
    EXPECT_EQ(scene.cloud.find_clip_layer("clips/cut.laz")->indices, (std::vector<std::uint32_t>{2, 4, 5}));
    scene.cloud.set_source_enabled(0, false);
    scene.cloud.rebuild_clip_index();
    EXPECT_EQ(scene.displayed(), (std::vector<bool>{false, false, true, false, true, true, true}));
}

TEST(ClipLayers, DirectWalkAnswersLikeTheIndex) {
    for (bool keep_inside : {true, false}) {
        for (const char* parent : {"data/a.las", ""}) {
            ClipScene scene;
            std::string error;
            ASSERT_TRUE(scene.cloud.register_clip_layer(square("clips/cut.laz", parent, keep_inside), error));
            scene.cloud.set_source_enabled(1, false); // index now stale
            std::vector<bool> stale;
            for (std::size_t i = 0; i < scene.cloud.points.size(); ++i)
                stale.push_back(scene.cloud.point_clipped(i));
            scene.cloud.rebuild_clip_index();
            for (std::size_t i = 0; i < scene.cloud.points.size(); ++i)
                EXPECT_EQ(scene.cloud.point_clipped(i), stale[i]) << keep_inside << " '" << parent << "' " << i;
            EXPECT_FALSE(scene.cloud.point_clipped(99));
        }
    }
}

TEST(ClipLayers, EmptyParentAppliesToEverySourceButSelectsOnlyItsOwn) {
    ClipScene scene;
    std::string error;
    ASSERT_TRUE(scene.cloud.register_clip_layer(square("clips/all.laz", "", true), error)) << error;
    EXPECT_TRUE(scene.cloud.find_clip_layer("clips/all.laz")->indices.empty());
    EXPECT_TRUE(scene.cloud.point_clipped(ClipScene::kCentre));
    EXPECT_TRUE(scene.cloud.point_clipped(ClipScene::kOtherSource));
    EXPECT_FALSE(scene.cloud.point_clipped(ClipScene::kFar));

    // Points of the clip's own source are selected.
    scene.cloud.points.push_back(at(5, 5, 2));
    EXPECT_EQ(scene.cloud.select_clip_points(*scene.cloud.find_clip_layer("clips/all.laz")),
              (std::vector<std::uint32_t>{7}));
}

TEST(ClipLayers, RegistryRefusesDuplicatesAndMissingPaths) {
    ClipScene scene;
    std::string error;
    ASSERT_TRUE(scene.cloud.register_clip_layer(square("a\\b.laz", "", true), error));
    EXPECT_FALSE(scene.cloud.register_clip_layer(square("a/b.laz", "", true), error));
    EXPECT_EQ(error, "That clip layer is already registered.");
    EXPECT_FALSE(scene.cloud.register_clip_layer(square("a//b.laz", "", true), error));
    EXPECT_FALSE(scene.cloud.register_clip_layer(square("", "", true), error));
    EXPECT_EQ(error, "The clip layer has no product to show.");
    EXPECT_EQ(scene.cloud.clip_layers.size(), 1u);

    // A clip whose product is already a source is not listed twice.
    ASSERT_TRUE(scene.cloud.register_clip_layer(square("data/b.las", "data/a.las", true), error));
    EXPECT_EQ(scene.cloud.source_paths.size(), 3u);

    EXPECT_TRUE(same_source_path("a\\\\b/c", "a/b//c"));
    EXPECT_FALSE(same_source_path("/a/b", "a/b"));
    EXPECT_FALSE(same_source_path("A/b", "a/b"));

    EXPECT_TRUE(scene.cloud.remove_clip_layer("a/b.laz"));
    EXPECT_FALSE(scene.cloud.remove_clip_layer("a/b.laz"));
    EXPECT_EQ(scene.cloud.clip_layers.size(), 1u);
    EXPECT_EQ(scene.cloud.clip_index_layer_count, 1u);
}

// A layer registered by its points alone (no drawing) shows exactly those
// points once its parent is unticked, whether the index is fresh or stale,
// and nothing once its own source is unticked too.
TEST(ClipLayers, LayerWithoutOutlineShowsItsListedPointsOfAnUntickedParent) {
    for (const bool fresh_index : {true, false}) {
        ClipScene scene;
        ClipLayer listed;
        listed.path = "clips/listed.laz";
        listed.parent_path = "data/a.las";
        listed.indices = {5, 1, 5, 99}; // unordered, repeated, and one beyond the points
        std::string error;
        ASSERT_TRUE(scene.cloud.register_clip_layer(std::move(listed), error)) << error;
        EXPECT_EQ(scene.cloud.find_clip_layer("clips/listed.laz")->indices, (std::vector<std::uint32_t>{1, 5, 99}));
        EXPECT_EQ(scene.displayed(), std::vector<bool>(7, true));

        scene.cloud.set_source_enabled(0, false);
        if (fresh_index)
            scene.cloud.rebuild_clip_index();
        //                          centre left  right  lower-left upper-left far   other source
        EXPECT_EQ(scene.displayed(), (std::vector<bool>{false, true, false, false, false, true, true})) << fresh_index;
        EXPECT_FALSE(scene.cloud.point_clipped(99));

        scene.cloud.set_source_enabled(2, false);
        if (fresh_index)
            scene.cloud.rebuild_clip_index();
        EXPECT_EQ(scene.displayed(), (std::vector<bool>{false, false, false, false, false, false, true})) << fresh_index;
    }
}

TEST(ClipLayers, RebuildPolygonsFollowsReplacedPoints) {
    ClipScene scene;
    std::string error;
    ASSERT_TRUE(scene.cloud.register_clip_layer(square("clips/cut.laz", "data/a.las", true), error));
    scene.cloud.points = {at(50, 50, 0), at(1, 1, 0)};
    scene.cloud.rebuild_clip_polygons();
    EXPECT_EQ(scene.cloud.clip_layers[0].indices, (std::vector<std::uint32_t>{1}));
}

TEST(ClipLayers, DisplayIndexListsFollowTheTickState) {
    ClipScene scene;
    std::string error;
    ASSERT_TRUE(scene.cloud.register_clip_layer(square("clips/cut.laz", "data/a.las", true), error));
    scene.cloud.display_clip_indices = {1, 2};
    scene.cloud.display_visible_indices = {3};
    scene.cloud.set_source_enabled(2, false);
    scene.cloud.rebuild_clip_index();
    EXPECT_EQ(scene.cloud.display_clip_indices.size(), 2u); // every clip's own source is unticked
    EXPECT_TRUE(scene.cloud.display_visible_indices.empty());
    scene.cloud.set_source_enabled(2, true);
    scene.cloud.rebuild_clip_index();
    EXPECT_TRUE(scene.cloud.display_clip_indices.empty());
}

TEST(ClipLayers, PolygonTestIsHalfOpen) {
    ClipLayer layer = square("p", "", true);
    struct Case { double x, y; bool inside; };
    const Case cases[] = {{5, 5, true},  {0, 5, true},   {10, 5, false}, {0, 0, true},
                          {0, 10, false}, {5, 10, false}, {5, 0, true},   {-1, 5, false}};
    for (const Case& c : cases) {
        EXPECT_EQ(point_in_polygon(layer, c.x, c.y), c.inside) << c.x << "," << c.y;
        EXPECT_EQ(point_in_polygon(layer.polygon, c.x, c.y), c.inside) << "bare ring " << c.x << "," << c.y;
    }
    layer.polygon.resize(2);
    EXPECT_FALSE(point_in_polygon(layer, 5, 5));
    EXPECT_FALSE(point_in_polygon(layer.polygon, 5, 5));
}

} // namespace
} // namespace tarvik
