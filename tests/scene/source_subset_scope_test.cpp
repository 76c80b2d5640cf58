/*
 * Checks SourceSubsetScope, which narrows a scene to the points of chosen sources for the length
 * of a processing run and then puts the cloud together again. The constructor swaps the subset
 * into the scene itself; the test plays the tool by editing the scene, and mergeBack(true) joins
 * the results with the untouched points while mergeBack(false) or destruction brings the old state
 * back. Since the scene is shared with the scope, the tests look at it both during and after the
 * run. The per-point arrays must stay in the order of the points throughout.
 */
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pointcloud/export_test_util.h"
#include "scene/source_subset_scope.h"
#include "support/test_support.h"

using namespace tarvik;

namespace {

const std::vector<std::filesystem::path> kPaths = {"/data/s0.laz", "/data/s1.laz", "/data/s2.laz"};

// Nine points of three sources, interleaved: 0 1 2 0 1 0 2 1 0. Point i lies
// at (i, i, 100 + i) with class 1, tree id 20 + i and extra value 0.5 i.
QtSceneModel threeSourceScene()
{
    // Source 0 owns points 0, 3, 5 and 8, source 1 owns 1, 4 and 7, source 2 owns 2 and 6. As x
    // equals the original index, a point can be recognised after any reordering.
    const std::uint32_t sources[] = {0, 1, 2, 0, 1, 0, 2, 1, 0};
    std::vector<Point> points;
    for (std::uint32_t i = 0; i < 9; ++i) {
        Point p;
        p.x = static_cast<float>(i);
        p.y = static_cast<float>(i);
        p.z = 100.0f + static_cast<float>(i);
        p.classification = 1;
        p.tree_id = 20 + i;
        p.source_index = sources[i];
        points.push_back(p);
    }
    QtSceneModel scene;
    scene.assign_points(std::move(points), kPaths, PointCloudLoadTransform{});
    ExtraDimensions columns;
    for (int i = 0; i < 9; ++i)
        columns["amp"].push_back(0.5 * i);
    scene.set_extra_dimensions(std::move(columns));
    scene.groundMask.assign(9, 0);
    scene.pointTreeIds = {20, 21, 22, 23, 24, 25, 26, 27, 28};
    scene.pointCompanionValues.assign(5, 1.0f); // wrong length: counts as absent
    scene.chm.cols = 10;
    scene.chm.rows = 10;
    scene.chm.cell_size = 1.0f;
    scene.chm.values.assign(100, 7.0f);
    scene.chm.valid.assign(100, 1);
    scene.chm.min_value = scene.chm.max_value = 7.0f;
    scene.chm.method = "pitfree";
    scene.chm.description = "EPSG:32633";
    return scene;
}

bool samePoints(const std::vector<Point>& a, const std::vector<Point>& b)
{
    // Compares bytes, so NaN coordinates match themselves, which == on floats would not allow. The
    // size test comes first and keeps memcmp within both arrays.
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(Point)) == 0;
}

// Returns the message of the exception thrown by the constructor, or an empty string if the scope
// could be built. In that case the scope ends with the try block and discards, so the scene is
// back as it was.
std::string thrownBy(QtSceneModel& scene, std::vector<std::uint64_t> choice)
{
    try {
        SourceSubsetScope scope(scene, std::move(choice), false);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return {};
}

} // namespace

TEST(SourceSubsetScope, SwapsInOnlyTheChosenSourcesRenumbered)
{
    QtSceneModel scene = threeSourceScene();
    SourceSubsetScope scope(scene, {1}, false);
    ASSERT_TRUE(scope.isActive());
    ASSERT_EQ(scene.points.size(), 3u);
    EXPECT_EQ(scene.source_paths, std::vector<std::filesystem::path>{kPaths[1]});
    const float expectedX[] = {1, 4, 7};
    for (std::size_t i = 0; i < 3; ++i) {
        // Renumbered from 1 to 0, because source_paths now has a single entry and the index must
        // point into it.
        EXPECT_EQ(scene.points[i].source_index, 0u);
        EXPECT_EQ(scene.points[i].x, expectedX[i]);
    }
    // The entries of points 1, 4 and 7: 0.5 x 1, 0.5 x 4 and 0.5 x 7.
    EXPECT_EQ(scene.extra_dimensions.at("amp"), (std::vector<double>{0.5, 2.0, 3.5}));
    EXPECT_EQ(scene.pointTreeIds, (std::vector<std::uint32_t>{21, 24, 27}));
    EXPECT_EQ(scene.groundMask.size(), 3u);
    EXPECT_TRUE(scene.pointCompanionValues.empty()); // absent before, absent in the subset
    EXPECT_EQ(scene.point_total, 3u);
    // The CHM is cropped to the subset's extent (1..7) plus one cell east and north.
    EXPECT_EQ(scene.chm.cols, 7);
    // The points span 1 to 7, which is 6 cells of size 1, plus the extra one: 7.
    EXPECT_EQ(scene.chm.rows, 7);
    EXPECT_FLOAT_EQ(scene.chm.origin_x, 1.0f);
    EXPECT_EQ(scene.chm.method, "pitfree");
    // The crop keeps the method but not the description.
    EXPECT_TRUE(scene.chm.description.empty());
}

TEST(SourceSubsetScope, MergeKeepsUnprocessedPointsFirstAndTheRunsResults)
{
    QtSceneModel scene = threeSourceScene();
    // Source 1 is unticked yet chosen for the run. The choice does not depend on the tick, and the
    // tick has to survive the merge.
    scene.source_enabled = {true, false, true};
    {
        SourceSubsetScope scope(scene, {1}, false);
        // The "tool": ground-classifies every point it sees and makes a CHM.
        for (Point& p : scene.points)
            p.classification = 2;
        // Stands for a tool that leaves no ground mask. The merge must rebuild those three
        // entries, and takes class 2 as ground.
        scene.groundMask.clear();
        scene.chm.values.assign(scene.chm.values.size(), 1.0f);
        scope.mergeBack(true);
        // After the merge the scope is finished, so its destructor at the end of the block has
        // nothing left to undo.
        EXPECT_FALSE(scope.isActive());
    }
    ASSERT_EQ(scene.points.size(), 9u);
    EXPECT_EQ(scene.point_total, 9u);
    EXPECT_EQ(scene.source_paths, kPaths);
    // The six points left out come first in their old order, then points 1, 4 and 7 from the run.
    // The cloud is therefore not in its original order after a merge.
    const std::uint32_t expectedSource[] = {0, 2, 0, 0, 2, 0, 1, 1, 1};
    const float expectedX[] = {0, 2, 3, 5, 6, 8, 1, 4, 7};
    for (std::size_t i = 0; i < 9; ++i) {
        EXPECT_EQ(scene.points[i].source_index, expectedSource[i]) << i;
        EXPECT_EQ(scene.points[i].x, expectedX[i]) << i;
        EXPECT_EQ(scene.points[i].classification, expectedSource[i] == 1 ? 2 : 1) << i;
    }
    // Arrays hold one entry per point; where the run dropped one, the class decides.
    EXPECT_EQ(scene.groundMask, (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 1, 1, 1}));
    // The arrays follow the same new order: tree ID is 20 + x, and "amp" below is 0.5 x, so both
    // can be checked against expectedX.
    EXPECT_EQ(scene.pointTreeIds, (std::vector<std::uint32_t>{20, 22, 23, 25, 26, 28, 21, 24, 27}));
    EXPECT_EQ(scene.extra_dimensions.at("amp"), (std::vector<double>{0, 1, 1.5, 2.5, 3, 4, 0.5, 2, 3.5}));
    EXPECT_TRUE(scene.pointElevations.empty()); // not a height-above-ground cloud
    EXPECT_FALSE(scene.heightAboveGroundCloud);
    EXPECT_FALSE(scene.is_source_enabled(1));
    EXPECT_TRUE(scene.is_source_enabled(2));
    // The CHM from before the run comes back.
    EXPECT_EQ(scene.chm.cols, 10);
    EXPECT_EQ(scene.chm.values.front(), 7.0f);
}

TEST(SourceSubsetScope, DiscardRestoresEverythingExactly)
{
    QtSceneModel scene = threeSourceScene();
    scene.colorMode = 0; // RGB, but the cloud carries no colour
    scene.normalizedDisplay = false;
    const QtSceneModel before = scene;
    const std::uint64_t generation = scene.colorStyleGeneration;
    {
        SourceSubsetScope scope(scene, {0, 2}, false);
        ASSERT_EQ(scene.points.size(), 6u);
        // From here the block damages as much as it can: values, point count, array lengths, grid
        // and flags. A discard that relied on the current scene instead of the saved state would
        // fail.
        for (Point& p : scene.points)
            p.z = -1.0f;
        scene.points.pop_back();
        scene.pointTreeIds.assign(3, 9);
        scene.chm = HeightGrid{};
        scene.normalizedDisplay = true;
        scene.heightAboveGroundCloud = true;
        scope.mergeBack(false);
    }
    // Unlike a merge, a discard also restores the original point order.
    EXPECT_TRUE(samePoints(scene.points, before.points));
    EXPECT_EQ(scene.source_paths, before.source_paths);
    EXPECT_EQ(scene.extra_dimensions, before.extra_dimensions);
    EXPECT_EQ(scene.groundMask, before.groundMask);
    EXPECT_EQ(scene.pointTreeIds, before.pointTreeIds);
    EXPECT_EQ(scene.pointCompanionValues, before.pointCompanionValues);
    EXPECT_EQ(scene.chm.values, before.chm.values);
    EXPECT_EQ(scene.chm.description, before.chm.description);
    EXPECT_FALSE(scene.normalizedDisplay);
    EXPECT_FALSE(scene.heightAboveGroundCloud);
    // RGB of a colourless cloud falls back to elevation, in a new style generation.
    EXPECT_EQ(scene.colorMode, 1);
    EXPECT_EQ(scene.colorStyleGeneration, generation + 1);
}

TEST(SourceSubsetScope, AbandonedScopeDiscardsOnDestruction)
{
    QtSceneModel scene = threeSourceScene();
    const QtSceneModel before = scene;
    {
        SourceSubsetScope scope(scene, {2}, true);
        // The scope ends without mergeBack, as it would when a tool returns early or throws. The
        // edit must not reach the full cloud.
        for (Point& p : scene.points)
            p.classification = 9;
    }
    EXPECT_TRUE(samePoints(scene.points, before.points));
    EXPECT_EQ(scene.chm.cols, 10);
}

TEST(SourceSubsetScope, EverySourceChosenLeavesTheSceneAlone)
{
    QtSceneModel scene = threeSourceScene();
    const QtSceneModel before = scene;
    SourceSubsetScope scope(scene, {2, 0, 1}, false);
    EXPECT_FALSE(scope.isActive());
    // An inactive scope has swapped nothing out, so a merge must do nothing, not even reorder the
    // points.
    scope.mergeBack(true);
    EXPECT_TRUE(samePoints(scene.points, before.points));
    EXPECT_EQ(scene.chm.cols, 10);

    // A doubled index is one source: {0, 0} of three is a real subset.
    SourceSubsetScope doubled(scene, {0, 0, 2}, false);
    // Three entries, as many as there are sources, but two distinct ones. Comparing the list
    // length with the source count would wrongly take this for the full choice. Sources 0 and 2
    // have 4 + 2 = 6 points.
    EXPECT_TRUE(doubled.isActive());
    EXPECT_EQ(scene.points.size(), 6u);
}

TEST(SourceSubsetScope, RefusesChoicesItCannotServe)
{
    QtSceneModel scene = threeSourceScene();
    const QtSceneModel before = scene;
    EXPECT_EQ(thrownBy(scene, {}), "Check at least one loaded input file.");
    EXPECT_EQ(thrownBy(scene, {5}), "Input source is no longer loaded.");
    // One bad index refuses the whole choice, although source 1 exists.
    EXPECT_EQ(thrownBy(scene, {1, 3}), "Input source is no longer loaded.");

    // A source without resident points.
    QtSceneModel empty = threeSourceScene();
    // Index 3 is now valid, but no point carries it, so the refusal comes from the empty subset
    // rather than from the index.
    empty.source_paths.push_back("/data/s3.laz");
    EXPECT_EQ(thrownBy(empty, {3}), "The checked files contain no resident points.");

    // A cloud described from its headers holds only part of the points.
    QtSceneModel streamed;
    // Announces 5000 points while 9 are adopted below, so a run on source 1 could miss points.
    streamed.describe_sources(kPaths, 5000, Extent6{0, 0, 0, 10, 10, 10}, PointCloudLoadTransform{});
    std::vector<Point> resident = before.points;
    streamed.adopt_points(std::move(resident));
    EXPECT_EQ(thrownBy(streamed, {1}),
              "Use TarvikFlow/Catalog for a streamed source selection; complete source points are required.");
    // The refused choices must leave the scene as it was, so the checks have to come before the
    // swap.
    EXPECT_TRUE(samePoints(scene.points, before.points));
    EXPECT_EQ(scene.chm.cols, 10);
}

TEST(SourceSubsetScope, ClipLayerPointsFollowTheClipSource)
{
    QtSceneModel scene;
    std::vector<Point> points(3);
    points[0].x = 0.5f, points[0].y = 0.5f, points[0].source_index = 0; // inside the clip
    points[1].x = 5.0f, points[1].y = 5.0f, points[1].source_index = 0;
    points[2].x = 0.5f, points[2].y = 0.5f, points[2].source_index = 1; // other parent
    scene.assign_points(std::move(points), {"/data/a.laz", "/data/b.laz"}, PointCloudLoadTransform{});
    ClipLayer clip;
    clip.path = "/project/Cache/QuickClip/clip.laz";
    // Ties the clip to a.laz. The third point lies inside the square as well but belongs to b.laz,
    // so the layer lists just point 0.
    clip.parent_path = "/data/a.laz";
    clip.polygon = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    std::string error;
    ASSERT_TRUE(scene.register_clip_layer(clip, error)) << error;
    ASSERT_EQ(scene.source_paths.size(), 3u);
    ASSERT_EQ(scene.clip_layers.front().indices, (std::vector<std::uint32_t>{0}));
    // A described-from-headers mark does not refuse a clip layer that lists points.
    scene.point_total = 99;

    // Source 2 is the clip. No point has that source_index yet; membership comes from the layer's
    // list of point indices.
    SourceSubsetScope scope(scene, {2}, false);
    ASSERT_EQ(scene.points.size(), 1u);
    EXPECT_EQ(scene.points[0].source_index, 0u);
    scene.points[0].classification = 2;
    scope.mergeBack(true);

    ASSERT_EQ(scene.points.size(), 3u);
    EXPECT_EQ(scene.points[0].x, 5.0f);
    EXPECT_EQ(scene.points[1].source_index, 1u);
    EXPECT_EQ(scene.points[2].source_index, 2u); // now a point of the clip source
    EXPECT_EQ(scene.points[2].classification, 2);
    ASSERT_EQ(scene.clip_layers.size(), 1u);
    // The processed point moved from position 0 to the end, so the layer's index has to be
    // rewritten from 0 to 2. The old index would now name the point at (5, 5).
    EXPECT_EQ(scene.clip_layers.front().indices, (std::vector<std::uint32_t>{2}));
}

TEST(SourceSubsetScope, MergingHeightsAboveGroundMakesTheWholeCloudHag)
{
    QtSceneModel scene = threeSourceScene();
    {
        SourceSubsetScope scope(scene, {1}, true);
        // A normalisation run: z becomes height above ground, elevations kept.
        scene.pointElevations.clear();
        // Has to run before z is lowered, or the heights would be stored as elevations.
        for (const Point& p : scene.points)
            scene.pointElevations.push_back(p.z);
        for (Point& p : scene.points)
            p.z -= 100.0f;
        scene.set_vertical_domain_hag(true);
        scene.heightAboveGroundCloud = true;
        ExtraDimensions columns;
        columns["hag"] = {1, 4, 7};
        scene.set_extra_dimensions(std::move(columns)); // "amp" dropped, "hag" new
        scene.chm.values.assign(scene.chm.values.size(), 3.0f);
        scope.mergeBack(true);
    }
    ASSERT_EQ(scene.points.size(), 9u);
    EXPECT_TRUE(scene.vertical_domain_hag);
    EXPECT_TRUE(scene.heightAboveGroundCloud);
    ASSERT_EQ(scene.pointElevations.size(), 9u);
    // The six unprocessed points have no height above ground. They get NaN for z and are hidden,
    // so elevations and heights never mix in one cloud.
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_TRUE(std::isnan(scene.points[i].z)) << i;
        EXPECT_FALSE(point_visible(scene, i)) << i;
    }
    EXPECT_FLOAT_EQ(scene.pointElevations[0], 100.0f); // unprocessed: their own z
    EXPECT_FLOAT_EQ(scene.points[6].z, 1.0f);
    // Position 6 holds the former point 1: elevation 101, less 100, gives the height of 1.
    EXPECT_FLOAT_EQ(scene.pointElevations[6], 101.0f);
    EXPECT_TRUE(point_visible(scene, 6));
    const auto& hag = scene.extra_dimensions.at("hag");
    // A column made by the run has no values for the other points, and NaN marks the gap. The
    // reverse holds for "amp", which the run dropped: kept for the unprocessed, NaN for the
    // processed.
    EXPECT_TRUE(std::isnan(hag[0]));
    EXPECT_EQ(hag[6], 1.0);
    const auto& amp = scene.extra_dimensions.at("amp");
    // Position 1 is the former point 2, so 0.5 x 2 = 1.
    EXPECT_EQ(amp[1], 1.0);
    EXPECT_TRUE(std::isnan(amp[6]));
    ASSERT_EQ(scene.pointCompanionValues.size(), 9u);
    EXPECT_TRUE(std::isnan(scene.pointCompanionValues[0]));
    // The CHM made by the run stays.
    EXPECT_EQ(scene.chm.cols, 7);
    EXPECT_EQ(scene.chm.values.front(), 3.0f);
}

TEST(SourceSubsetScope, ChmOutsideTheSubsetBecomesEmptyDuringTheRun)
{
    QtSceneModel scene = threeSourceScene();
    // The grid now starts at x = 500, while source 0's points lie between 0 and 8, so the crop
    // finds no common cell. The result must be an empty grid, not one with negative sizes, and the
    // original must still return afterwards.
    scene.chm.origin_x = 500.0f;
    SourceSubsetScope scope(scene, {0}, false);
    EXPECT_TRUE(scene.chm.empty());
    EXPECT_TRUE(scene.chm.values.empty());
    scope.mergeBack(true);
    EXPECT_EQ(scene.chm.cols, 10);
}

TEST(SourceSubsetScope, InvalidMembershipKeepsTheScopeForItsDiscard)
{
    QtSceneModel scene = threeSourceScene();
    const QtSceneModel before = scene;
    {
        SourceSubsetScope scope(scene, {1}, false);
        // The subset has one source, so 0 is the one valid index here. A merge could not map 4
        // back to a source of the full scene.
        scene.points[0].source_index = 4;
        try {
            scope.mergeBack(true);
            FAIL() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Processing returned an invalid source membership.");
        }
        // The failed merge must leave the saved state in place, because the destructor needs it to
        // restore the scene at the end of the block.
        EXPECT_TRUE(scope.isActive());
    }
    EXPECT_TRUE(samePoints(scene.points, before.points));
    EXPECT_EQ(scene.pointTreeIds, before.pointTreeIds);
}

TEST(SourceSubsetScope, PartlyResidentCloudAcceptsOnlyCompleteSources)
{
    tarvik::test::TempDir dir;
    const QtSceneModel full = threeSourceScene();
    std::vector<std::filesystem::path> files;
    // Files whose headers count the points each source has.
    for (std::uint32_t s = 0; s < 3; ++s) {
        // The check reads how many points the file headers announce, 4, 3 and 2 here, so the
        // coordinates can all be zero.
        std::vector<las::LasPoint> own;
        for (const Point& p : full.points)
            if (p.source_index == s)
                own.push_back(tarvik::test::las_point_at(0, 0, 0));
        files.push_back(dir / ("s" + std::to_string(s) + ".las"));
        tarvik::test::write_las_file(files.back(), tarvik::test::make_las_header(0), own);
    }
    // Resident: every point of sources 1 and 2, one point of source 0 missing.
    QtSceneModel scene;
    // Announces 9 points, but 8 will be resident. The scene as a whole is incomplete, which makes
    // the scope compare source by source.
    scene.describe_sources(files, 9, Extent6{0, 0, 0, 10, 10, 200}, PointCloudLoadTransform{});
    std::vector<Point> resident = full.points;
    resident.erase(resident.begin()); // a point of source 0
    scene.adopt_points(std::move(resident));

    SourceSubsetScope complete(scene, {1, 2}, false);
    EXPECT_TRUE(complete.isActive());
    // Sources 1 and 2 are complete with 3 + 2 = 5 points, so the gap in source 0 does not stand in
    // the way.
    EXPECT_EQ(scene.points.size(), 5u);
    // Brings the full scene back first; inside the subset, index 0 would mean the former source 1.
    // Source 0 then has 3 of its 4 points and is refused.
    complete.mergeBack(false);
    EXPECT_EQ(thrownBy(scene, {0}),
              "Use TarvikFlow/Catalog for a streamed source selection; complete source points are required.");
}
