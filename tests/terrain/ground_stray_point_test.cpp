// A few points far from the rest must not make a ground filter's memory grow
// with the empty area between them: each method either classifies the cloud
// or refuses it with a message naming the cause, within a small address-space
// limit.

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ground_filter_scene.h"
#include "terrain/ground_processor.h"

namespace tarvik {
namespace {

// Far below what the filters took before (4 to 10 GB for this cloud), well
// above what the test program needs for itself with its threads.
constexpr rlim_t kAddressSpace = rlim_t{2} << 30;

// Classified: a full mask without a failure (how much of it is ground is for
// the quality tests); refused: the failure names the far-apart points.
enum Outcome { kClassified = 0, kRefused = 2 };

const std::vector<Point>& stray_cloud()
{
    static const std::vector<Point> points = [] {
        test::SyntheticCloudOptions o;
        o.width = 40.0;
        o.depth = 40.0;
        o.tree_count = 3;
        o.density = 4.0;
        std::vector<Point> p = test::make_ground_scene(o).points;
        // One return 100 km east of the plot, as noise in real tiles lies.
        Point stray = p.front();
        stray.x += 100000.0f;
        stray.return_number = 1;
        stray.number_of_returns = 1;
        p.push_back(stray);
        return p;
    }();
    return points;
}

// Runs in the child: exits kClassified, kRefused or 1 (with the message).
[[noreturn]] void classify_under_limit(std::int32_t method)
{
    const std::vector<Point>& points = stray_cloud();
    rlimit limit{kAddressSpace, kAddressSpace};
    if (setrlimit(RLIMIT_AS, &limit) != 0)
        _exit(3);
    GroundParams params;
    params.algorithm = method;
    std::string failure;
    const GroundResult result =
        GroundProcessor().classify(points, params, [&failure](int, const std::string& message) {
            if (message.rfind("Ground classification failed: ", 0) == 0)
                failure = message;
        });
    if (failure.empty() && result.mask.size() == points.size())
        _exit(kClassified);
    if (failure.find("far from the rest") != std::string::npos)
        _exit(kRefused);
    std::fprintf(stderr, "%s\n", failure.c_str());
    _exit(1);
}

TEST(GroundStrayPoint, FiltersStayBoundedByThePointsNotTheExtent)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* method;
        std::int32_t id;
        Outcome outcome;
    };
    // PTD keeps cells only where points fall. The cloth refuses a grid of far
    // more particles than points; the rasters of the other methods take a few
    // bytes per cell and stay small enough to run.
    const Case cases[] = {
        {"ptd", 0, kClassified}, {"mcc", 1, kClassified},  {"csf", 2, kRefused},      {"pmf", 3, kClassified},
        {"smrf", 4, kClassified}, {"wls", 5, kClassified}, {"mvhcs", 6, kClassified}, {"amt", 7, kClassified},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        EXPECT_EXIT(classify_under_limit(c.id), ::testing::ExitedWithCode(c.outcome), "");
    }
}

} // namespace
} // namespace tarvik
