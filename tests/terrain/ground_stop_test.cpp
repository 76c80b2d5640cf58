// The cooperative stop of the ground filters: a stop raised from another
// thread while a method works on a real tile ends the run as stopped, with
// its threads joined and nothing of a mask handed on; a stop query that never
// fires leaves every method's mask as it is without one.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pointcloud/las/las_reader.h"
#include "support/test_support.h"
#include "terrain/ground_processor.h"

namespace tarvik {
namespace {

// A file's coordinates shifted by minus the centre of its header extent, as
// the Catalog hands a tile to the compact path.
bool load_xyz(const std::filesystem::path& path, std::vector<TerrainWorkPoint>& points, std::string& error)
{
    las::LasReader reader;
    if (!reader.open_reader(path)) {
        error = reader.get_error();
        return false;
    }
    const las::LasHeader& h = reader.header();
    const double cx = (h.min_x + h.max_x) * 0.5;
    const double cy = (h.min_y + h.max_y) * 0.5;
    const double cz = (h.min_z + h.max_z) * 0.5;
    points.reserve(static_cast<std::size_t>(reader.point_count()));
    for (std::uint64_t i = 0; i < reader.point_count(); ++i) {
        if (!reader.read_point()) {
            error = reader.get_error();
            return false;
        }
        const las::LasPoint& p = reader.point();
        points.push_back({static_cast<float>(p.x * h.scale_x + h.offset_x - cx),
                          static_cast<float>(p.y * h.scale_y + h.offset_y - cy),
                          static_cast<float>(p.z * h.scale_z + h.offset_z - cz)});
    }
    return true;
}

const std::vector<TerrainWorkPoint>& bcts_tile()
{
    static const std::vector<TerrainWorkPoint> points = [] {
        std::vector<TerrainWorkPoint> loaded;
        const std::filesystem::path path = test::shared_data_file("bcts/bcts_1.laz");
        std::string error;
        if (!path.empty() && !load_xyz(path, loaded, error))
            ADD_FAILURE() << error;
        return loaded;
    }();
    return points;
}

TEST(GroundStop, EveryMethodEndsStoppedWhenAnotherThreadRaisesTheStopMidRun)
{
    if (test::shared_data_file("bcts/bcts_1.laz").empty())
        GTEST_SKIP() << "bcts sample tiles not found (../shared/data is absent)";
    const std::vector<TerrainWorkPoint>& points = bcts_tile();
    ASSERT_EQ(points.size(), 531662u);
    for (const GroundMethodInfo& method : ground_methods()) {
        SCOPED_TRACE(method.code);
        std::atomic<bool> flag{false};
        std::mutex mutex;
        std::condition_variable changed;
        bool working = false;
        int firstPercent = -1;
        std::vector<std::string> messages;
        // The first report holds the filter until the other thread has
        // raised the stop, so the stop always comes while the filter works.
        const auto progress = [&](int percent, const std::string& message) {
            std::unique_lock<std::mutex> lock(mutex);
            messages.push_back(message);
            if (working)
                return;
            working = true;
            firstPercent = percent;
            changed.notify_all();
            changed.wait(lock, [&] { return flag.load(); });
        };
        std::chrono::steady_clock::time_point raised;
        std::thread stopper([&] {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [&] { return working; });
            raised = std::chrono::steady_clock::now();
            flag = true;
            changed.notify_all();
        });
        GroundParams params;
        params.algorithm = method.id;
        const GroundResult result =
            GroundProcessor([&flag] { return flag.load(); }).classify_xyz(points, params, progress);
        const auto ended = std::chrono::steady_clock::now();
        stopper.join();
        ASSERT_TRUE(flag.load());
        EXPECT_LT(firstPercent, 100) << "the stop came only after the filter had finished";
        EXPECT_TRUE(result.stopped);
        EXPECT_TRUE(result.mask.empty());
        EXPECT_EQ(result.ground_count, 0u);
        EXPECT_TRUE(result.terrain_mesh.empty());
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(messages.back(), std::string(kGroundClassificationStopped));
        for (const std::string& m : messages)
            EXPECT_EQ(m.find("failed"), std::string::npos) << m;
        // How long the method took to honour the stop, for the record only.
        RecordProperty(std::string("stop_ms_") + method.code,
                       static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(ended - raised).count()));
    }
}

// A cloud large enough for the TIN method to run it as tiles on several
// threads: a gentle slope with some scatter, 1.6 million points over 800 m.
std::vector<TerrainWorkPoint> large_slope()
{
    std::vector<TerrainWorkPoint> points;
    points.reserve(1'600'000);
    std::uint64_t state = 12345;
    const auto next = [&state] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<double>(state >> 11) / 9007199254740992.0;
    };
    for (std::size_t i = 0; i < 1'600'000; ++i) {
        const double x = next() * 800.0 - 400.0;
        const double y = next() * 800.0 - 400.0;
        const double z = 0.05 * x + 0.02 * y + (next() < 0.3 ? next() * 20.0 : next() * 0.1);
        points.push_back({static_cast<float>(x), static_cast<float>(y), static_cast<float>(z)});
    }
    return points;
}

TEST(GroundStop, TheTiledTinRunLeavesItsRemainingTilesOnAStop)
{
    const std::vector<TerrainWorkPoint> points = large_slope();
    std::atomic<bool> flag{false};
    std::vector<std::string> messages;
    std::mutex mutex;
    GroundParams params;
    params.algorithm = 0;
    // The first tile reported done raises the stop (from the caller's thread
    // here: the other threads' engines are at work meanwhile).
    const GroundResult result = GroundProcessor([&flag] { return flag.load(); })
                                    .classify_xyz(points, params, [&](int, const std::string& message) {
                                        std::lock_guard<std::mutex> lock(mutex);
                                        messages.push_back(message);
                                        if (message.find("by tile (") != std::string::npos)
                                            flag = true;
                                    });
    EXPECT_TRUE(result.stopped);
    EXPECT_TRUE(result.mask.empty());
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), std::string(kGroundClassificationStopped));
    const auto tiled = std::count_if(messages.begin(), messages.end(),
                                     [](const std::string& m) { return m.find("by tile (") != std::string::npos; });
    EXPECT_EQ(tiled, 1) << ::testing::PrintToString(messages);
    for (const std::string& m : messages)
        EXPECT_EQ(m.find("selecting seeds"), std::string::npos) << "fell back to one engine: " << m;
}

TEST(GroundStop, AStopThatNeverComesLeavesEveryMethodsMaskAndMessagesAlone)
{
    TARVIK_REQUIRE_SHARED_FILE(path, "Topography.laz");
    std::vector<TerrainWorkPoint> loaded;
    std::string error;
    ASSERT_TRUE(load_xyz(path, loaded, error)) << error;
    // The western half of the terrain (lakes, slopes and flats of its own):
    // whether the query is asked changes nothing on any cloud, and each
    // method runs twice here.
    std::vector<TerrainWorkPoint> points;
    std::copy_if(loaded.begin(), loaded.end(), std::back_inserter(points),
                 [](const TerrainWorkPoint& p) { return p.x < 0.0f; });
    ASSERT_GT(points.size(), loaded.size() / 4);
    ASSERT_LT(points.size(), loaded.size());
    for (const GroundMethodInfo& method : ground_methods()) {
        SCOPED_TRACE(method.code);
        GroundParams params;
        params.algorithm = method.id;
        std::vector<std::string> plainLast, stoppableLast;
        const GroundResult plain = GroundProcessor().classify_xyz(
            points, params, [&](int, const std::string& m) { plainLast.assign(1, m); });
        const GroundResult stoppable = GroundProcessor([] { return false; })
                                           .classify_xyz(points, params,
                                                         [&](int, const std::string& m) { stoppableLast.assign(1, m); });
        ASSERT_EQ(plain.mask.size(), points.size()) << "the method did not classify the half";
        EXPECT_GT(plain.ground_count, 0u);
        EXPECT_FALSE(stoppable.stopped);
        EXPECT_EQ(stoppable.mask, plain.mask);
        EXPECT_EQ(stoppable.ground_count, plain.ground_count);
        EXPECT_EQ(stoppable.terrain_mesh.size(), plain.terrain_mesh.size());
        EXPECT_EQ(stoppableLast, plainLast);
    }
}

} // namespace
} // namespace tarvik
