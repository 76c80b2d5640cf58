// Detail rules of the 3D view's point stage (no OpenGL): the draw count of a
// frame under motion, stillness, playback and heavy forest; the feedback and
// animation budget; the stable thinning; the forest radius; and the vertex
// fill of a real forest cloud with its colours, hidden points and subset.

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "scene/display_colors.h"
#include "scene/scene_model.h"
#include "support/test_support.h"
#include "view3d/point_buffer.h"
#include "view3d/point_detail.h"

namespace tarvik {
namespace {

// Gives a frame with nothing special set: the schedule budget equals the total, so it leaves room
// for the whole cloud, and 16.67 ms is one frame at 60 Hz. Each test then changes just the inputs
// it is about.
PointDrawInputs inputsFor(std::uint64_t n)
{
    PointDrawInputs in;
    in.total = n;
    in.scheduleBudget = n;
    in.lastFrameMs = 16.67;
    return in;
}

// Runs one frame the way the view does: feedback first, then the decision.
std::uint64_t frame(PointDetailState& s, const PointDrawInputs& in)
{
    // The order matters. Feedback reads the limited and full flags that the previous decision left
    // in the state, and the decision below then sets them for the new frame. Swapped, the measured
    // time would be credited to the wrong frame.
    updateDetailFeedback(s, in.lastFrameMs);
    return decidePointDrawCount(s, in);
}

TEST(PointDetail, SmallStillCloudIsDrawnWholeHoweverSlowTheFrames)
{
    PointDetailState s;
    PointDrawInputs in = inputsFor(3'000'000);
    in.lastFrameMs = 500.0;
    for (int k = 0; k < 5; ++k) {
        EXPECT_EQ(frame(s, in), 3'000'000u) << "frame " << k;
        EXPECT_TRUE(s.lastFrameFull);
    }
    // Because the frames counted as full, feedback stored their time here. The time is remembered
    // but does not cut a still cloud of this size.
    EXPECT_DOUBLE_EQ(s.budgetFrameMs, 500.0);
}

TEST(PointDetail, LargeCloudDropsWhileMovingThenGrowsBy35PercentAFrame)
{
    const std::uint64_t n = 40'000'000;
    PointDetailState s;
    PointDrawInputs in = inputsFor(n);
    in.moving = true;
    // While moving, the count has to stay between a floor of 750,000 and a ceiling of 3 million,
    // however many of the 40 million points exist.
    for (int k = 0; k < 4; ++k) {
        const std::uint64_t d = frame(s, in);
        EXPECT_LE(d, 3'000'000u) << "moving frame " << k;
        EXPECT_GE(d, 750'000u);
        EXPECT_TRUE(s.lastFrameLimited);
    }
    in.moving = false;
    // The first still frame starts from at least 3 million instead of jumping to the whole cloud,
    // which would make one very long frame right after the motion ends.
    std::uint64_t d = frame(s, in);
    EXPECT_GE(d, 3'000'000u);
    EXPECT_LT(d, n);
    int frames = 0;
    // Growth compounds: 3,000,000, then 4,050,000, then 5,467,500 and so on, cut off at n. From 3
    // million it takes 9 steps to reach 40 million, hence the limit of 12 below. The cap of 50
    // ends the loop if the count ever stops growing.
    while (d < n && frames < 50) {
        const std::uint64_t next = frame(s, in);
        EXPECT_EQ(next, std::min<std::uint64_t>(n, static_cast<std::uint64_t>(std::floor(1.35 * double(d)))));
        d = next;
        ++frames;
    }
    EXPECT_EQ(d, n);
    EXPECT_TRUE(s.lastFrameFull);
    EXPECT_LT(frames, 12);
}

TEST(PointDetail, PlaybackHeavyForestAndQuickClipLimits)
{
    struct Case {
        const char* what;
        std::uint64_t n;
        bool playing, moving, heavy, quickClip, shaderPath;
        double frameMs;
        std::uint64_t atLeast, atMost;
    };
    // Where both bounds are equal, the row demands an exact count; otherwise it gives a range. In
    // the first row the upper bound is the total itself, so the lower bound of 800,000 is the one
    // that tests something.
    const Case cases[] = {
        {"playing over 20 M", 20'000'000, true, false, false, false, true, 400.0, 800'000, 20'000'000},
        {"playing under the limit", 2'000'000, true, false, false, false, true, 400.0, 2'000'000, 2'000'000},
        {"heavy forest", 10'000'000, false, true, true, false, true, 16.0, 750'000, 1'500'000},
        {"quick clip, shader", 1'000'000, false, false, false, true, true, 16.0, 1'000'000, 1'000'000},
    };
    for (const Case& c : cases) {
        PointDetailState s;
        s.budgetFrameMs = c.frameMs; // a slow full frame was measured before
        PointDrawInputs in = inputsFor(c.n);
        in.playing = c.playing;
        in.moving = c.moving;
        in.heavyForest = c.heavy;
        in.quickClipDrawing = c.quickClip;
        in.shaderPath = c.shaderPath;
        in.lastFrameMs = c.frameMs;
        for (int k = 0; k < 3; ++k) {
            // Calls the decision directly, not through frame(), so that feedback cannot replace
            // the frame time seeded above.
            const std::uint64_t d = decidePointDrawCount(s, in);
            EXPECT_GE(d, c.atLeast) << c.what;
            EXPECT_LE(d, c.atMost) << c.what;
        }
        // A playback frame must not count as full even when it draws all its points, as in the 2
        // million row. The full flag is what makes the next feedback store the frame time as the
        // budget time.
        if (c.playing)
            EXPECT_FALSE(s.lastFrameFull) << c.what;
    }
}

TEST(PointDetail, FeedbackAndAnimationBudget)
{
    PointDetailState s;
    s.budgetFrameMs = 40.0;
    EXPECT_EQ(animationPointBudget(s, 10'000'000), 10'000'000u);
    s.budgetFrameMs = 120.0; // k = 30 / 120 x 0.3 = 0.075
    EXPECT_EQ(animationPointBudget(s, 10'000'000), 750'000u);
    // 0.075 x 2,000,000 is only 150,000, so the floor of 300,000 applies. In the next check the
    // floor exceeds the cloud, and the total of 250,000 wins.
    EXPECT_EQ(animationPointBudget(s, 2'000'000), 300'000u);
    EXPECT_EQ(animationPointBudget(s, 250'000), 250'000u);

    // After a limited frame, feedback steers the detail fraction. A slow 60 ms frame takes it from
    // 0.3 to 0.3 x 0.7 = 0.21.
    s.lastFrameLimited = true;
    updateDetailFeedback(s, 60.0);
    EXPECT_NEAR(s.detailFraction, 0.21, 1e-12);
    // Repeated slow frames would shrink the fraction towards zero; it stops at 0.08. One fast
    // frame then raises it to 0.08 x 1.15 = 0.092.
    for (int k = 0; k < 20; ++k)
        updateDetailFeedback(s, 60.0);
    EXPECT_DOUBLE_EQ(s.detailFraction, 0.08);
    updateDetailFeedback(s, 10.0);
    EXPECT_NEAR(s.detailFraction, 0.092, 1e-12);
    s.lastFrameLimited = false;
    s.lastFrameFull = true;
    updateDetailFeedback(s, 77.0);
    EXPECT_DOUBLE_EQ(s.budgetFrameMs, 77.0);
    s.resetAfterUpload();
    EXPECT_DOUBLE_EQ(s.detailFraction, 0.3);
    EXPECT_DOUBLE_EQ(s.budgetFrameMs, 0.0);

    EXPECT_EQ(fullDetailLimit(true, 100), 15'000'000u);
    // With false, the second argument counts, but never below 1 million: 100 becomes 1,000,000,
    // while 5,000,000 passes unchanged. With true, the small argument above still gives 15
    // million.
    EXPECT_EQ(fullDetailLimit(false, 100), 1'000'000u);
    EXPECT_EQ(fullDetailLimit(false, 5'000'000), 5'000'000u);
}

TEST(PointDetail, ProgressivePrefixIsWholeBlocks)
{
    const std::uint64_t b = kProgressiveDrawBlock;
    // The target is rounded to the nearest block, with an exact half going up. The result is at
    // least one block and at most the total, so a 1000-point cloud is drawn whole even for a
    // target of 10.
    EXPECT_EQ(progressivePrefixCount(10 * b, 0), b);
    EXPECT_EQ(progressivePrefixCount(10 * b, b + b / 2 - 1), b);
    EXPECT_EQ(progressivePrefixCount(10 * b, b + b / 2), 2 * b);
    EXPECT_EQ(progressivePrefixCount(10 * b, 100 * b), 10 * b);
    EXPECT_EQ(progressivePrefixCount(1000, 10), 1000u);
}

TEST(PointDetail, ThinningIsStableAndKeepsItsShare)
{
    // The standard SplitMix64 first output for seed 0.
    EXPECT_EQ(splitMix64(0), 0xE220A8397B1DCDAFull);
    std::uint64_t kept = 0;
    for (std::uint64_t i = 0; i < 100'000; ++i)
        kept += thinningKeeps(i, 0.25) ? 1 : 0;
    // The spread of a random 25 percent pick from 100,000 is about 137, so 600 is a wide margin.
    // The hash is fixed, so the result is the same on each run.
    EXPECT_NEAR(double(kept), 25'000.0, 600.0);
    EXPECT_TRUE(thinningKeeps(12345, 1.0));
    // A cloud under the 15 million limit is kept whole, whatever the fraction. Above it, false
    // gives 30 / 60 million = 0.5, and true uses the last argument, held between 0.05 and 0.8.
    EXPECT_DOUBLE_EQ(fixedPathKeepShare(1000, 15'000'000, 30'000'000, true, 0.01), 1.0);
    EXPECT_DOUBLE_EQ(fixedPathKeepShare(60'000'000, 15'000'000, 30'000'000, false, 0.3), 0.5);
    EXPECT_DOUBLE_EQ(fixedPathKeepShare(60'000'000, 15'000'000, 30'000'000, true, 0.01), 0.05);
    EXPECT_DOUBLE_EQ(fixedPathKeepShare(60'000'000, 15'000'000, 30'000'000, true, 0.95), 0.8);

    std::vector<std::uint32_t> visible(4000);
    // Values start at 7, so an index from the list cannot be mistaken for its position in the
    // list.
    std::iota(visible.begin(), visible.end(), 7u);
    VisibleSampleCache cache;
    // A target of 0 still yields one point, the first of the list, not an empty draw.
    const auto none = sampleVisibleIndices(cache, visible, 1, 100, 0, 8000);
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(none.front(), 7u);
    const auto a = sampleVisibleIndices(cache, visible, 2, 100, 2000, 8000);
    // The share is 2000 / 8000 = 0.25, and a quarter of the 4000 visible entries is 1000.
    EXPECT_NEAR(double(a.size()), 1000.0, 150.0);
    EXPECT_EQ(sampleVisibleIndices(cache, visible, 2, 100, 2010, 8000), a); // same target, cached
    VisibleSampleCache fresh;
    EXPECT_EQ(sampleVisibleIndices(fresh, visible, 3, 100, 2000, 8000), a); // hash, not state
    // The minimum of 5000 is more than the 4000 entries, so nothing is thinned. In the next call
    // the share is 8000 / 8000 = 1, with the same outcome.
    EXPECT_EQ(sampleVisibleIndices(fresh, visible, 4, 5000, 2000, 8000).size(), visible.size());
    EXPECT_EQ(sampleVisibleIndices(fresh, visible, 5, 100, 8000, 8000).size(), visible.size());
}

TEST(PointDetail, ForestRadius)
{
    EXPECT_DOUBLE_EQ(tarvikForestLodRadius(0.0, 100.0), 0.0);
    EXPECT_DOUBLE_EQ(tarvikForestLodRadius(-5.0, 100.0), 0.0);
    EXPECT_DOUBLE_EQ(tarvikForestLodRadius(20.0, 100.0), 0.0); // below a quarter of the scale
    EXPECT_DOUBLE_EQ(tarvikForestLodRadius(30.0, 100.0), 30.0);
    EXPECT_DOUBLE_EQ(tarvikForestLodRadius(0.5, 0.0), 0.5);
    // A quarter of 2.0 is exactly 0.5, so a radius equal to the threshold is dropped as well. With
    // a scale of 0 the threshold vanishes and the radius stands.
    EXPECT_DOUBLE_EQ(tarvikForestLodRadius(0.5, 2.0), 0.0);
    // A radius of zero or less means no limit. That fits the function above, whose 0.0 result
    // therefore lets everything through.
    EXPECT_TRUE(tarvikWithinRadius(0, 0, 1e9, 1e9, 0.0));
    EXPECT_TRUE(tarvikWithinRadius(0, 0, 1e9, 1e9, -1.0));
    // The distance is exactly 5, so the edge belongs to the circle.
    EXPECT_TRUE(tarvikWithinRadius(0, 0, 3, 4, 5.0));
    EXPECT_FALSE(tarvikWithinRadius(0, 0, 3, 4.01, 5.0));
}

TEST(PointBuffer, RealForestCloudFillsOneColouredVertexPerPoint)
{
    TARVIK_REQUIRE_SHARED_FILE(path, "MixedConifer.laz");
    QtSceneModel model;
    PointCloudLoadTransform transform;
    transform.shift_x = -481260.0;
    transform.shift_y = -3812921.0;
    std::string error;
    ASSERT_TRUE(model.load(path, 10'000'000, transform, error)) << error;
    // This has to hold before going on, since the counts below are worked out from this total.
    ASSERT_EQ(model.points.size(), 37'657u);

    const auto shift = pointDisplayShift(model);
    EXPECT_NEAR(shift[0], 45.0, 0.1);
    EXPECT_NEAR(shift[1], 45.0, 0.1);
    // Half of the 32.07 height range used below, so the display shift puts the middle of the
    // heights at zero.
    EXPECT_NEAR(shift[2], 16.035, 0.01);
    const double low = 0.0;
    const double high = 32.07;
    // The buffer is sized by the caller, one slot per point, so vertex i belongs to point i.
    std::vector<PointVertex> v(model.points.size());
    fillScenePointVertices(model, low, high, shift, v);
    for (std::size_t i = 0; i < v.size(); i += 997) {
        const Point& p = model.points[i];
        EXPECT_NEAR(v[i].x, p.x - shift[0], 1e-4);
        EXPECT_NEAR(v[i].z, p.z - shift[2], 1e-4);
        const QColor c = tarvikPointColor(model, p, low, high);
        EXPECT_EQ(v[i].red, c.red());
        EXPECT_EQ(v[i].green, c.green());
        EXPECT_EQ(v[i].blue, c.blue());
        EXPECT_EQ(v[i].alpha, 255);
    }

    // Classification colours with ground hidden by the filter: ground gets
    // the NaN vertex; the rest keep their class colour.
    model.colorMode = 3;
    model.setFilterMode(1);
    model.classVisible[2] = false;
    model.pointOpacity = 0.5;
    // One flag per point, filled in the same pass as the vertices; markedPointIndices then turns
    // the flags into an ascending index list.
    std::vector<std::uint8_t> drawn(model.points.size());
    fillScenePointVertices(model, low, high, shift, v, drawn);
    const auto visible = markedPointIndices(drawn);
    EXPECT_EQ(visible.size(), 37'657u - 5'820u);
    EXPECT_TRUE(std::is_sorted(visible.begin(), visible.end()));
    for (std::size_t i = 0; i < v.size(); ++i) {
        const bool ground = model.points[i].classification == 2;
        // Hidden points keep their slot, with a NaN position and zero alpha, so vertex and point
        // indices stay aligned.
        ASSERT_EQ(std::isnan(v[i].x), ground) << i;
        if (ground) {
            EXPECT_EQ(v[i].alpha, 0);
        } else {
            // Opacity 0.5 gives 0.5 x 255 = 127.5, rounded up to 128.
            EXPECT_EQ(v[i].alpha, 128);
            EXPECT_EQ(v[i].red, tarvikPointColor(model, model.points[i], low, high).red());
        }
    }
}

TEST(PointBuffer, SignatureFollowsWhatThePointsShow)
{
    QtSceneModel model;
    model.points.resize(3);
    const PointUploadSignature base = pointUploadSignature(model);
    EXPECT_TRUE(sameUploadSignature(base, pointUploadSignature(model)));
    // A change as tiny as rounding noise must not count as a new look, or it would call for a
    // needless upload.
    model.pointOpacity += 1e-12;
    EXPECT_TRUE(sameUploadSignature(base, pointUploadSignature(model)));
    model.paletteIndex = 3;
    EXPECT_FALSE(sameUploadSignature(base, pointUploadSignature(model)));
    // Puts the palette back, so that the next difference can only come from the source's colour
    // style.
    model.paletteIndex = base.palette;
    model.updateColorStyle(0, [](QtSceneModel::SourceColorStyle& s) { s.mode = 5; });
    EXPECT_FALSE(sameUploadSignature(base, pointUploadSignature(model)));
    EXPECT_FALSE(someSourcesHidden(model));
    // One disabled source among the enabled ones is enough.
    model.source_enabled = {true, false};
    EXPECT_TRUE(someSourcesHidden(model));
}

} // namespace
} // namespace tarvik
