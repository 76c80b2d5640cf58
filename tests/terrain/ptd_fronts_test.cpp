#include <algorithm>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ptd_scene.h"
#include "runtime/worker_pool.h"
#include "terrain/ptd_fronts.h"

namespace tarvik {
namespace {

using Messages = std::vector<std::pair<int, std::string>>;

GroundProgressCallback recorder(Messages& out)
{
    return [&out](int percent, const std::string& text) { out.emplace_back(percent, text); };
}

const test::PtdScene& scene()
{
    static const test::PtdScene s = test::make_ptd_scene(90.0, 90.0, 6.0, 3);
    return s;
}

TEST(PtdProgress, MapsDensificationLinesIntoTheBand)
{
    const std::tuple<const char*, int, int> cases[] = {
        {"    Densification 2 processing candidates (40%)", 45, 82},
        {"    Densification 1 processing candidates (50%)", 45, 62},
        {"    Densification 1 processing candidates (50%)", 85, 85}, // never goes back
        {"100%", 45, 79},
        {"    Densification 3 done in 0.250000 s", 70, 70},
        {"  Searching seed done in 0.001000 s", 45, 45},
        {"%", 50, 50},
        {"no digits here%", 50, 50},
        {"99999999999999999999%", 50, 50},
        {"    Densification 40 processing candidates (0%)", 45, 90},
    };
    for (const auto& [text, previous, expected] : cases)
        EXPECT_EQ(ptd_progress_percent(text, previous), expected) << text;
}

TEST(PtdFronts, EmptyCloudsGiveEmptyResultsAndNoMessage)
{
    Messages messages;
    const GroundResult a = run_ptd(std::vector<Point>{}, GroundParams{}, recorder(messages));
    const GroundResult b = filter_ptd_xyz({}, GroundParams{}, recorder(messages));
    EXPECT_TRUE(a.mask.empty());
    EXPECT_TRUE(b.mask.empty());
    EXPECT_EQ(a.ground_count + b.ground_count, 0u);
    EXPECT_TRUE(messages.empty());
}

TEST(PtdFronts, WholeCloudRunReportsInOrderAndReturnsMaskAndMesh)
{
    const test::PtdScene& s = scene();
    Messages messages;
    const GroundResult r = run_ptd(s.points, GroundParams{}, recorder(messages));

    ASSERT_EQ(r.mask.size(), s.points.size());
    EXPECT_EQ(r.ground_count, std::size_t(std::count(r.mask.begin(), r.mask.end(), 1)));
    EXPECT_EQ(r.mask[s.low_point], 0);
    // Mesh corners are ground points, in the points' own frame.
    std::set<std::pair<float, float>> ground_xy;
    for (std::size_t i = 0; i < r.mask.size(); ++i)
        if (r.mask[i])
            ground_xy.emplace(s.points[i].x, s.points[i].y);
    ASSERT_FALSE(r.terrain_mesh.empty());
    for (const TerrainTriangle& t : r.terrain_mesh) {
        ASSERT_TRUE(ground_xy.count({t.x1, t.y1}));
        ASSERT_TRUE(ground_xy.count({t.x2, t.y2}));
        ASSERT_TRUE(ground_xy.count({t.x3, t.y3}));
    }

    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(messages.front(), (std::pair<int, std::string>{10, "PTD: selecting seeds and building initial TIN"}));
    EXPECT_EQ(messages.back(),
              (std::pair<int, std::string>{95, "PTD: progressive TIN densification complete, reusable terrain mesh ready"}));
    int last = 45;
    for (std::size_t i = 1; i + 1 < messages.size(); ++i) {
        EXPECT_GE(messages[i].first, last) << messages[i].second;
        EXPECT_LE(messages[i].first, 90) << messages[i].second;
        last = messages[i].first;
    }
}

TEST(PtdFronts, CompactRecordsGiveTheSameAnswer)
{
    const test::PtdScene& s = scene();
    const GroundResult full = run_ptd(s.points, GroundParams{}, {});
    Messages messages;
    const GroundResult compact = filter_ptd_xyz(test::to_work_points(s.points), GroundParams{}, recorder(messages));
    EXPECT_EQ(full.mask, compact.mask);
    EXPECT_EQ(full.ground_count, compact.ground_count);
    ASSERT_EQ(full.terrain_mesh.size(), compact.terrain_mesh.size());
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.front().second, "PTD compact XYZ: selecting seeds and building initial TIN");
    EXPECT_EQ(messages.back().second, "PTD compact XYZ: reusable terrain mesh ready");
}

TEST(PtdFronts, WholeCloudRunGivesTheSameAnswerWhateverTheCallersShareOfTheCores)
{
    // A Catalog worker runs the engine with its own share of the cores.
    const test::PtdScene& s = scene();
    auto run = [&s](int workers) {
        const int saved = thread_worker_override;
        thread_worker_override = workers;
        GroundResult r = run_ptd(s.points, GroundParams{}, {});
        thread_worker_override = saved;
        return r;
    };
    const GroundResult one = run(1);
    for (const int workers : {2, 5}) {
        SCOPED_TRACE(workers);
        const GroundResult many = run(workers);
        EXPECT_EQ(many.mask, one.mask);
        EXPECT_EQ(many.terrain_mesh.size(), one.terrain_mesh.size());
    }
    EXPECT_GT(one.ground_count, 0u);
}

TEST(PtdFronts, MaskOnlyRunGivesTheMaskAndMessagesWithoutAMesh)
{
    const test::PtdScene& s = scene();
    Messages full_messages, mask_messages;
    const GroundResult full = run_ptd(s.points, GroundParams{}, recorder(full_messages));
    const GroundResult mask = run_ptd_mask(test::to_work_points(s.points), GroundParams{}, recorder(mask_messages));
    EXPECT_EQ(mask.mask, full.mask);
    EXPECT_EQ(mask.ground_count, full.ground_count);
    EXPECT_FALSE(full.terrain_mesh.empty());
    EXPECT_TRUE(mask.terrain_mesh.empty());
    // The engine's timing lines carry their own seconds.
    auto steps = [](const Messages& messages) {
        std::vector<std::string> texts;
        for (const auto& [percent, text] : messages)
            if (text.find(" done in ") == std::string::npos && text.find("processing candidates") == std::string::npos)
                texts.push_back(text);
        return texts;
    };
    EXPECT_EQ(steps(mask_messages), steps(full_messages));
    EXPECT_EQ(mask_messages.back(), full_messages.back());
}

TEST(PtdFronts, LowOutliersCountAsGroundOnlyWhenAsked)
{
    const test::PtdScene& s = scene();
    GroundParams keep;
    keep.ptd_remove_low_outliers = false;
    const GroundResult removed = run_ptd(s.points, GroundParams{}, {});
    const GroundResult kept = run_ptd(s.points, keep, {});
    EXPECT_EQ(removed.mask[s.low_point], 0);
    EXPECT_EQ(kept.mask[s.low_point], 1);
    EXPECT_GT(kept.ground_count, removed.ground_count);
    // Flagged vertices never join the mesh either way.
    EXPECT_EQ(kept.terrain_mesh.size(), removed.terrain_mesh.size());
}

TEST(PtdFronts, ZeroIterationsCountAsOne)
{
    const test::PtdScene& s = scene();
    GroundParams zero, one;
    zero.ptd_max_iterations = 0;
    one.ptd_max_iterations = 1;
    const GroundResult a = run_ptd(s.points, zero, {});
    EXPECT_EQ(a.mask, run_ptd(s.points, one, {}).mask);
    // One densification pass goes well beyond the seeds alone.
    EXPECT_GT(a.ground_count, 1000u);
}

TEST(PtdFronts, ParameterErrorsPropagateOrAreReported)
{
    const test::PtdScene& s = scene();
    GroundParams bad;
    bad.ptd_max_distance = 0.0f;
    try {
        run_ptd(s.points, bad, {});
        ADD_FAILURE() << "run_ptd accepted a distance of 0";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "max_iteration_distance must be > 0");
    }

    Messages messages;
    const GroundResult r = filter_ptd_xyz(test::to_work_points(s.points), bad, recorder(messages));
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], (std::pair<int, std::string>{100, "Compact PTD failed: max_iteration_distance must be > 0"}));
    EXPECT_EQ(r.mask, std::vector<std::uint8_t>(s.points.size(), 0));
    EXPECT_EQ(r.ground_count, 0u);
}

TEST(PtdFronts, NonFiniteRecordsStayNonGround)
{
    std::vector<TerrainWorkPoint> points = test::to_work_points(scene().points);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    points.push_back({nan, 10.0f, 200.0f});
    points.push_back({10.0f, 10.0f, -std::numeric_limits<float>::infinity()});
    Messages messages;
    const GroundResult r = filter_ptd_xyz(points, GroundParams{}, recorder(messages));
    ASSERT_EQ(r.mask.size(), points.size());
    EXPECT_EQ(r.mask[points.size() - 1], 0);
    EXPECT_EQ(r.mask[points.size() - 2], 0);
    EXPECT_GT(r.ground_count, 1000u);
    EXPECT_EQ(messages.back().first, 95);
}

} // namespace
} // namespace tarvik
