// The ground classification entry points: the method table, dispatch, closing
// messages, the last-and-single-returns subset, failures and the range check.

#include <limits>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ground_filter_scene.h"
#include "terrain/ground_processor.h"

namespace tarvik {
namespace {

using Messages = std::vector<std::pair<int, std::string>>;

GroundProgressCallback recorder(Messages& out)
{
    return [&out](int p, const std::string& m) { out.emplace_back(p, m); };
}

const test::GroundScene& scene()
{
    static const test::GroundScene s = [] {
        test::SyntheticCloudOptions o;
        o.width = 60.0;
        o.depth = 60.0;
        o.density = 4.0;
        o.tree_count = 5;
        return test::make_ground_scene(o);
    }();
    return s;
}

// The cloth method with its defaults over the scene, run once for the cases
// that check it.
struct SceneRun {
    GroundResult result;
    Messages messages;
};

const SceneRun& default_cloth_run()
{
    static const SceneRun run = [] {
        GroundParams params;
        params.algorithm = 2;
        SceneRun r;
        Messages messages;
        r.result = GroundProcessor().classify(scene().points, params, recorder(messages));
        r.messages = std::move(messages);
        return r;
    }();
    return run;
}

// A flat field of single returns at z = 0 (every point is ground for any
// method), 100 m square at 1 m spacing: AMT v2 needs six seeds of its 20 m
// cells within reach before anything grows.
std::vector<Point> flat_field()
{
    std::vector<Point> pts;
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 100; ++x) {
            Point p;
            p.x = static_cast<float>(x);
            p.y = static_cast<float>(y);
            p.z = 0.01f * static_cast<float>((x * 7 + y * 3) % 5);
            pts.push_back(p);
        }
    return pts;
}

TEST(GroundMethods, TableHoldsTheEightMethodsInIdOrder)
{
    const auto& methods = ground_methods();
    ASSERT_EQ(methods.size(), 8u);
    std::set<std::string> codes;
    for (std::size_t k = 0; k < methods.size(); ++k) {
        EXPECT_EQ(methods[k].id, static_cast<std::int32_t>(k));
        EXPECT_TRUE(codes.insert(methods[k].code).second);
        EXPECT_NE(methods[k].run, nullptr);
        EXPECT_NE(methods[k].run_compact, nullptr);
        EXPECT_EQ(find_ground_method(methods[k].code), &methods[k]);
        EXPECT_EQ(find_ground_method(methods[k].id), &methods[k]);
    }
    EXPECT_STREQ(find_ground_method("CSF")->display_name, "CSF - Cloth Simulation Filter");
    EXPECT_STREQ(find_ground_method(7)->display_name, "AMT v2 - Adaptive Multi-Scale Terrain");
    EXPECT_EQ(find_ground_method(8), nullptr);
    EXPECT_EQ(find_ground_method("thin_plate"), nullptr);
}

TEST(GroundProcessor, EmptyCloudGivesEmptyResultAndNoMessage)
{
    for (const int algorithm : {0, 2, 7, 9}) {
        GroundParams params;
        params.algorithm = algorithm;
        Messages m;
        EXPECT_TRUE(GroundProcessor().classify({}, params, recorder(m)).mask.empty());
        EXPECT_TRUE(GroundProcessor().classify_xyz({}, params, recorder(m)).mask.empty());
        EXPECT_TRUE(m.empty());
    }
}

TEST(GroundProcessor, UnknownMethodGivesEmptyMaskAndTheClosingMessage)
{
    GroundParams params;
    params.algorithm = 9;
    params.last_and_single_returns_only = false;
    Messages m;
    const GroundResult r = GroundProcessor().classify(scene().points, params, recorder(m));
    EXPECT_TRUE(r.mask.empty());
    EXPECT_EQ(m, (Messages{{100, "Ground classification complete"}}));
    Messages c;
    EXPECT_TRUE(GroundProcessor().classify_xyz(scene().compact, params, recorder(c)).mask.empty());
    EXPECT_EQ(c, (Messages{{100, "Ground classification complete (compact XYZ MemoryCore path)"}}));
}

TEST(GroundProcessor, PtdParameterErrorBecomesOneFailureMessageAndAZeroMask)
{
    GroundParams params;
    params.ptd_max_distance = 0.0f;
    Messages m;
    const GroundResult r = GroundProcessor().classify(scene().points, params, recorder(m));
    EXPECT_EQ(m, (Messages{{100, "Ground classification failed: max_iteration_distance must be > 0"}}));
    EXPECT_EQ(r.mask, std::vector<std::uint8_t>(scene().points.size(), 0));
    EXPECT_EQ(r.ground_count, 0u);
}

TEST(GroundProcessor, AbsurdValuesAreRefusedNamingTheOptionAndValue)
{
    struct Case {
        int algorithm;
        void (*set)(GroundParams&);
        const char* text;
    };
    const Case cases[] = {
        {3, [](GroundParams& p) { p.pmf_cell_size = -1.0f; }, "pmf_cell_size must be > 0 (got -1)."},
        {4, [](GroundParams& p) { p.smrf_cell = 0.0f; }, "smrf_cell must be > 0 (got 0)."},
        {2, [](GroundParams& p) { p.csf_cloth_resolution = -0.5f; }, "csf_cloth_resolution must be > 0 (got -0.5)."},
        {3, [](GroundParams& p) { p.pmf_cell_size = 0.0f; }, "pmf_cell_size must be > 0 (got 0)."},
        {5, [](GroundParams& p) { p.wls_g = std::numeric_limits<float>::quiet_NaN(); },
         "wls_g must be a finite number (got nan)."},
        {6, [](GroundParams& p) { p.mvhcs_cell_size = std::numeric_limits<float>::infinity(); },
         "mvhcs_cell_size must be a finite number (got inf)."},
        {1, [](GroundParams& p) { p.mcc_scale = -std::numeric_limits<float>::infinity(); },
         "mcc_scale must be a finite number (got -inf)."},
    };
    for (const Case& c : cases) {
        GroundParams params;
        params.algorithm = c.algorithm;
        c.set(params);
        std::string error;
        EXPECT_FALSE(check_ground_params(params, error));
        EXPECT_EQ(error, c.text);
        Messages m;
        const GroundResult r = GroundProcessor().classify(scene().points, params, recorder(m));
        EXPECT_EQ(m, (Messages{{100, std::string("Ground classification failed: ") + c.text}}));
        EXPECT_EQ(r.mask.size(), scene().points.size());
        Messages x;
        GroundProcessor().classify_xyz(scene().compact, params, recorder(x));
        EXPECT_EQ(x, (Messages{{100, std::string("Compact ground classification failed: ") + c.text}}));
    }
    // Another method's value does not block the selected one.
    GroundParams other;
    other.pmf_cell_size = -1.0f;
    std::string error;
    EXPECT_TRUE(check_ground_params(other, error)) << error;
}

// Values the filters define for themselves run as the filters define them.
TEST(GroundProcessor, HarmlessValuesRunAsTheFiltersDefineThem)
{
    // Small, because values below the floors run on the finest cells.
    static const test::GroundScene small = [] {
        test::SyntheticCloudOptions o;
        o.width = 20.0;
        o.depth = 20.0;
        o.density = 4.0;
        o.tree_count = 2;
        return test::make_ground_scene(o);
    }();
    const std::size_t n = small.points.size();
    const auto classify = [](const GroundParams& params, Messages* messages = nullptr) {
        std::string error;
        EXPECT_TRUE(check_ground_params(params, error)) << error;
        Messages m;
        GroundResult r = GroundProcessor().classify(small.points, params, recorder(m));
        EXPECT_FALSE(m.empty());
        if (!m.empty())
            EXPECT_EQ(m.back(), std::make_pair(100, std::string("Ground classification complete")));
        if (messages)
            *messages = m;
        return r;
    };
    const auto with = [](int algorithm, void (*set)(GroundParams&)) {
        GroundParams p;
        p.algorithm = algorithm;
        p.last_and_single_returns_only = false;
        if (set)
            set(p);
        return p;
    };

    // PMF without windows: every point is ground and no window is reported.
    Messages pmf;
    const GroundResult no_windows = classify(with(3, [](GroundParams& p) { p.pmf_max_window_size = -1.0f; }), &pmf);
    EXPECT_EQ(no_windows.ground_count, n);
    EXPECT_EQ(pmf, (Messages{{100, "Ground classification complete"}}));

    // SMRF with a negative window: radius 1 alone, so the only filter report is the final one.
    Messages smrf;
    const GroundResult radius_one = classify(with(4, [](GroundParams& p) { p.smrf_window = -5.0f; }), &smrf);
    EXPECT_EQ(smrf, (Messages{{95, "SMRF: slope-adaptive ground classification"},
                              {100, "Ground classification complete"}}));
    EXPECT_EQ(radius_one.mask, classify(with(4, [](GroundParams& p) { p.smrf_window = 0.5f; })).mask);

    // Cell sizes below the WLS and MV-HCS floors run on the floor.
    EXPECT_EQ(classify(with(5, [](GroundParams& p) { p.wls_cell_size = 0.0f; })).mask,
              classify(with(5, [](GroundParams& p) { p.wls_cell_size = 0.1f; })).mask);
    EXPECT_EQ(classify(with(6, [](GroundParams& p) { p.mvhcs_cell_size = 0.0f; })).mask,
              classify(with(6, [](GroundParams& p) { p.mvhcs_cell_size = 0.1f; })).mask);

    // An MCC scale of 0 runs on the smallest cells; the rotation interval is never read.
    const GroundResult mcc = classify(with(1, [](GroundParams& p) { p.mcc_scale = 0.0f; }));
    EXPECT_EQ(mcc.mask.size(), n);
    EXPECT_GT(mcc.ground_count, 0u);
    const GroundResult mvhcs = classify(with(6, nullptr));
    for (const float interval : {0.0f, -3.0f, std::numeric_limits<float>::quiet_NaN()}) {
        GroundParams params = with(6, nullptr);
        params.mvhcs_rotation_interval_deg = interval;
        EXPECT_EQ(classify(params).mask, mvhcs.mask) << interval;
    }
}

TEST(GroundProcessor, CompactPathOfTheGridAndClothMethodsClosesWithItsOwnMessage)
{
    for (const int algorithm : {1, 2, 3, 4, 5, 6}) {
        SCOPED_TRACE(algorithm);
        GroundParams params;
        params.algorithm = algorithm;
        Messages m;
        const GroundResult r = GroundProcessor().classify_xyz(scene().compact, params, recorder(m));
        ASSERT_FALSE(m.empty());
        EXPECT_EQ(m.back(), std::make_pair(100, std::string("Ground classification complete (compact XYZ MemoryCore path)")));
        EXPECT_EQ(r.mask.size(), scene().compact.size());
        // The same mask as the full-record path (whose points are all last or
        // single returns here).
        GroundParams all = params;
        all.last_and_single_returns_only = false;
        EXPECT_EQ(GroundProcessor().classify(scene().points, all, {}).mask, r.mask);
    }
}

TEST(GroundProcessor, AmtReportsItsSummaryThenCompletes)
{
    GroundParams params;
    params.algorithm = 7;
    Messages m;
    const GroundResult r = GroundProcessor().classify(scene().points, params, recorder(m));
    ASSERT_GE(m.size(), 3u);
    EXPECT_EQ(m.back(), std::make_pair(100, std::string("Ground classification complete")));
    const auto& summary = m[m.size() - 2];
    EXPECT_EQ(summary.first, 98);
    EXPECT_TRUE(std::regex_match(summary.second,
                                 std::regex(R"(AMT v2: \d+ candidate tests, \d+ plane fits in \d+\.\d{6} s)")))
        << summary.second;
    EXPECT_TRUE(r.terrain_mesh.empty());
    EXPECT_GT(r.ground_count, 0u);

    // The compact path converts to single returns and goes through the same
    // dispatcher.
    Messages c;
    const GroundResult x = GroundProcessor().classify_xyz(scene().compact, params, recorder(c));
    EXPECT_EQ(x.mask, GroundProcessor().classify(scene().points, params, {}).mask);
    EXPECT_EQ(c.back(), std::make_pair(100, std::string("Ground classification complete")));
}

TEST(GroundProcessor, HiddenReturnsAreNeverGroundAndTheOthersTakePart)
{
    std::vector<Point> pts = flat_field();
    // Every fourth point a hidden return; some of the others carry 3 of 3 or
    // a number of returns of 0.
    for (std::size_t i = 0; i < pts.size(); ++i) {
        if (i % 4 == 0) {
            pts[i].return_number = 2;
            pts[i].number_of_returns = 3;
        } else if (i % 4 == 1) {
            pts[i].return_number = 3;
            pts[i].number_of_returns = 3;
        } else if (i % 4 == 2) {
            pts[i].return_number = 1;
            pts[i].number_of_returns = 0;
        }
    }
    for (const int algorithm : {2, 7}) {
        SCOPED_TRACE(algorithm);
        GroundParams params;
        params.algorithm = algorithm;
        Messages m;
        const GroundResult r = GroundProcessor().classify(pts, params, recorder(m));
        ASSERT_EQ(r.mask.size(), pts.size());
        std::size_t hidden_ground = 0, others = 0, others_ground = 0;
        for (std::size_t i = 0; i < pts.size(); ++i) {
            if (i % 4 == 0) {
                hidden_ground += r.mask[i];
            } else {
                ++others;
                others_ground += r.mask[i];
            }
        }
        EXPECT_EQ(hidden_ground, 0u);
        EXPECT_GT(static_cast<double>(others_ground), 0.9 * static_cast<double>(others));
        std::size_t closing = 0;
        for (const auto& [p, text] : m)
            closing += text == "Ground classification complete";
        EXPECT_EQ(closing, 1u);
        EXPECT_EQ(m.back().second, "Ground classification complete");
    }
}

TEST(GroundProcessor, InPlaceRunGivesTheMaskOfTheCopyingRunAndKeepsTheClassifiedPoints)
{
    // A mix of hidden returns and others, only hidden ones, none hidden.
    std::vector<std::vector<Point>> clouds(3, flat_field());
    for (std::size_t i = 0; i < clouds[0].size(); ++i)
        if (i % 3 == 0) {
            clouds[0][i].return_number = 1;
            clouds[0][i].number_of_returns = 2;
            clouds[0][i].z += 5.0f; // a canopy return, so the hidden ones differ in height too
        }
    for (Point& p : clouds[1]) {
        p.return_number = 1;
        p.number_of_returns = 2;
    }
    for (const int algorithm : {3, 7}) {
        for (std::size_t c = 0; c < clouds.size(); ++c) {
            SCOPED_TRACE(testing::Message() << "algorithm " << algorithm << " cloud " << c);
            GroundParams params;
            params.algorithm = algorithm;
            Messages copying, in_place;
            const GroundResult a = GroundProcessor().classify(clouds[c], params, recorder(copying));
            std::vector<Point> given = clouds[c];
            const GroundResult b = GroundProcessor().classify_in_place(given, params, recorder(in_place));
            EXPECT_EQ(a.mask, b.mask);
            EXPECT_EQ(a.ground_count, b.ground_count);
            EXPECT_GT(b.ground_count, 0u);
            ASSERT_EQ(copying.size(), in_place.size());
            EXPECT_EQ(copying.back(), in_place.back());
            std::vector<float> kept;
            for (std::size_t i = 0; i < clouds[c].size(); ++i)
                if (c != 0 || i % 3 != 0)
                    kept.push_back(clouds[c][i].x + 1000.0f * clouds[c][i].y);
            std::vector<float> left;
            for (const Point& p : given)
                left.push_back(p.x + 1000.0f * p.y);
            EXPECT_EQ(left, kept);
        }
    }
}

TEST(GroundProcessor, ConsumingRunGivesTheMaskAndMessagesOfTheCopyingRunForEveryMethod)
{
    // A mix of hidden returns and others, only hidden ones, none hidden.
    std::vector<std::vector<Point>> clouds(3, scene().points);
    for (std::size_t i = 0; i < clouds[0].size(); ++i)
        if (i % 3 == 0) {
            clouds[0][i].return_number = 1;
            clouds[0][i].number_of_returns = 2;
        }
    for (Point& p : clouds[1]) {
        p.return_number = 1;
        p.number_of_returns = 2;
    }
    GroundParams refused;
    refused.algorithm = 2;
    refused.csf_cloth_resolution = 0.0f;
    std::vector<GroundParams> cases;
    for (const GroundMethodInfo& method : ground_methods()) {
        GroundParams params;
        params.algorithm = method.id;
        cases.push_back(params);
    }
    cases.push_back(refused);
    for (const GroundParams& params : cases) {
        for (std::size_t c = 0; c < clouds.size(); ++c) {
            SCOPED_TRACE(testing::Message() << "algorithm " << params.algorithm << " cloud " << c);
            Messages copying, consuming;
            const GroundResult a = GroundProcessor().classify(clouds[c], params, recorder(copying));
            std::vector<Point> given = clouds[c];
            const GroundResult b = GroundProcessor().classify_consuming(given, params, recorder(consuming));
            EXPECT_TRUE(given.empty());
            EXPECT_EQ(a.mask, b.mask);
            EXPECT_EQ(a.ground_count, b.ground_count);
            EXPECT_TRUE(b.terrain_mesh.empty());
            // The AMT v2 line carries its own timing.
            auto without_timing = [](Messages m) {
                for (auto& [percent, text] : m)
                    text = std::regex_replace(text, std::regex("in [0-9.]+ s"), "in s");
                return m;
            };
            EXPECT_EQ(without_timing(copying), without_timing(consuming));
        }
    }
}

TEST(GroundProcessor, CompactRecordsWithTheirReturnsFollowTheReturnRuleOfWholeRecords)
{
    // The Catalog's compact records carry one byte per record for the return
    // rule: with it they must give the mask whole records give, for every
    // method, whether the rule is on or off.
    std::vector<Point> cloud = scene().points;
    for (std::size_t i = 0; i < cloud.size(); ++i)
        if (i % 3 == 0) {
            cloud[i].return_number = 1;
            cloud[i].number_of_returns = 2;
        }
    std::vector<TerrainWorkPoint> xyz;
    std::vector<std::uint8_t> last_or_single;
    for (const Point& p : cloud) {
        xyz.push_back({p.x, p.y, p.z});
        last_or_single.push_back(hidden_return(p.return_number, p.number_of_returns) ? 0 : 1);
    }
    for (const GroundMethodInfo& method : ground_methods()) {
        for (const bool last_only : {true, false}) {
            SCOPED_TRACE(testing::Message() << method.code << (last_only ? " last and single" : " all returns"));
            GroundParams params;
            params.algorithm = method.id;
            params.last_and_single_returns_only = last_only;
            const GroundResult whole = GroundProcessor().classify(cloud, params, {});
            const GroundResult compact = GroundProcessor().classify_xyz(xyz, last_or_single, params, {});
            ASSERT_EQ(whole.mask.size(), cloud.size());
            EXPECT_EQ(whole.mask, compact.mask);
            EXPECT_EQ(whole.ground_count, compact.ground_count);
            EXPECT_GT(compact.ground_count, 0u);
            if (last_only)
                for (std::size_t i = 0; i < cloud.size(); i += 3)
                    ASSERT_EQ(compact.mask[i], 0) << i;
        }
    }
}

TEST(GroundProcessor, AllHiddenCloudClassifiesEveryPoint)
{
    std::vector<Point> pts = flat_field();
    for (Point& p : pts) {
        p.return_number = 1;
        p.number_of_returns = 2;
    }
    GroundParams params;
    params.algorithm = 2;
    const GroundResult r = GroundProcessor().classify(pts, params, {});
    ASSERT_EQ(r.mask.size(), pts.size());
    EXPECT_EQ(r.ground_count, pts.size());
}

TEST(GroundProcessor, CsfSendsExactlyItsTwoStepsAndClampsRigidness)
{
    GroundParams params;
    params.algorithm = 2;
    const Messages& m = default_cloth_run().messages;
    const GroundResult& base = default_cloth_run().result;
    EXPECT_EQ(m, (Messages{{10, "CSF: building inverted cloth surface"},
                           {95, "CSF: cloth-to-cloud classification"},
                           {100, "Ground classification complete"}}));
    EXPECT_GT(base.ground_count, 0u);

    const std::pair<int, int> clamps[] = {{0, 1}, {7, 3}};
    for (const auto& [given, used] : clamps) {
        GroundParams a = params, b = params;
        a.csf_rigidness = given;
        b.csf_rigidness = used;
        // The default rigidness is 3: that run is the shared one.
        EXPECT_EQ(GroundProcessor().classify(scene().points, a, {}).mask,
                  used == params.csf_rigidness ? base.mask : GroundProcessor().classify(scene().points, b, {}).mask)
            << given;
    }
    GroundParams zero = params, one = params;
    zero.csf_iterations = 0;
    one.csf_iterations = 1;
    EXPECT_EQ(GroundProcessor().classify(scene().points, zero, {}).mask,
              GroundProcessor().classify(scene().points, one, {}).mask);
}

TEST(GroundProcessor, CsfWritesNothingOnTheConsole)
{
    GroundParams params;
    params.algorithm = 2;
    params.csf_slope_smooth = true; // also the post-handling step
    const std::vector<Point> pts = flat_field();
    for (const bool with_progress : {true, false}) {
        Messages messages;
        ::testing::internal::CaptureStderr();
        ::testing::internal::CaptureStdout();
        const GroundResult r =
            GroundProcessor().classify(pts, params, with_progress ? recorder(messages) : GroundProgressCallback{});
        const std::string out = ::testing::internal::GetCapturedStdout();
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, "") << with_progress;
        EXPECT_EQ(out, "") << with_progress;
        EXPECT_EQ(r.ground_count, pts.size());
    }
}

TEST(GroundProcessor, CsfSkipsNonFiniteRecords)
{
    std::vector<Point> pts = flat_field();
    pts[5].z = std::numeric_limits<float>::quiet_NaN();
    pts[9].x = std::numeric_limits<float>::infinity();
    GroundParams params;
    params.algorithm = 2;
    const GroundResult r = GroundProcessor().classify(pts, params, {});
    ASSERT_EQ(r.mask.size(), pts.size());
    EXPECT_EQ(r.mask[5], 0);
    EXPECT_EQ(r.mask[9], 0);
    EXPECT_EQ(r.ground_count, pts.size() - 2);
}

} // namespace
} // namespace tarvik
