/*
 * Checks the rule that decides whether a whole point cloud may be held in memory, and the reading
 * of cgroup limits. The rule tests replace the process-wide memory query through InjectedMemory,
 * so their results do not depend on the machine. The cgroup tests build a small control tree in a
 * temporary folder and pass it in with the text that names the process's group. One test asks the
 * real system and therefore expects no fixed figure.
 */
#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "runtime/memory_rule.h"
#include "support/test_support.h"

using namespace tarvik;
using tarvik::test::TempDir;
using tarvik::test::write_text_file;

namespace {

std::optional<std::uint64_t> fourGiB() { return 4'294'967'296ull; }
std::optional<std::uint64_t> oneAndHalfGiB() { return 1'610'612'736ull; }
// An empty result stands for a query that failed, which is different from zero bytes free.
std::optional<std::uint64_t> queryFails() { return std::nullopt; }

// Injects a fixed free-memory figure for one test.
class InjectedMemory {
public:
    // The setter returns the query it replaces, which is kept for the destructor.
    explicit InjectedMemory(PhysicalMemoryQuery query) : previous_(set_physical_memory_query(query)) {}
    // Restored even when an assertion leaves the test early, so no later test sees the fixed
    // figure.
    ~InjectedMemory() { set_physical_memory_query(previous_); }

private:
    PhysicalMemoryQuery previous_;
};

} // namespace

// The needed figures are 268,435,456 bytes plus 132 per point. For 18,302,417 points that is
// 2,684,354,500, just 60 bytes under the limit; one more point goes 72 over it.
TEST(FullResidentRule, DecidesAtTheLimitOfFourGiB)
{
    const InjectedMemory memory(fourGiB);
    struct Case {
        std::uint64_t points;
        std::uint64_t needed;
        bool fits;
    };
    // The limit is min(0.65 x free, free - 1.5 GiB) = 2,684,354,560 bytes.
    const Case cases[] = {
        {0, 268'435'456ull, true},
        {18'302'417, 2'684'354'500ull, true},
        {18'302'418, 2'684'354'632ull, false},
        {100'000'000, 13'468'435'456ull, false},
    };
    for (const Case& c : cases) {
        std::uint64_t needed = 0, available = 0;
        EXPECT_EQ(tarvikCanHoldFullCloud(c.points, &needed, &available), c.fits) << c.points;
        EXPECT_EQ(needed, c.needed) << c.points;
        EXPECT_EQ(available, 4'294'967'296ull);
    }
    EXPECT_TRUE(tarvikCanHoldFullCloud(1000)); // out arguments are optional
}

// Free memory less 1.5 GiB is zero here, so even an empty cloud, which needs 268,435,456 bytes, is
// refused.
TEST(FullResidentRule, RefusesEverythingWithAtMostOneAndAHalfGiBFree)
{
    const InjectedMemory memory(oneAndHalfGiB);
    std::uint64_t needed = 1, available = 1;
    EXPECT_FALSE(tarvikCanHoldFullCloud(0, &needed, &available));
    EXPECT_EQ(needed, 268'435'456ull); // figures are reported even when refused
    EXPECT_EQ(available, 1'610'612'736ull);
}

TEST(FullResidentRule, FailedQueryAssumesEightGiB)
{
    const InjectedMemory memory(queryFails);
    EXPECT_EQ(tarvikAvailablePhysicalMemory(), 8'589'934'592ull);
}

TEST(FullResidentRule, SystemQueryReportsSomething)
{
    const auto available = system_available_physical_memory();
    ASSERT_TRUE(available.has_value());
    EXPECT_GT(*available, 0u);
}

TEST(CgroupHeadroom, TakesTheTightestLimitOfTheGroupAndItsAncestors)
{
    // Room is the limit less the usage: user leaves 10000 - 2000 = 8000, and app has no limit of
    // its own, so its parent decides.
    TempDir root;
    write_text_file(root / "user/memory.max", "10000\n");
    write_text_file(root / "user/memory.current", "2000\n");
    write_text_file(root / "user/app/memory.max", "max\n");
    write_text_file(root / "user/app/memory.current", "1500\n");
    const std::string self = "0::/user/app\n";
    EXPECT_EQ(cgroup_memory_headroom(root.path(), self), std::optional<std::uint64_t>(8000));

    // Now app leaves 3000 - 1500 = 1500, which is tighter than the 8000 above it.
    write_text_file(root / "user/app/memory.max", "3000\n");
    EXPECT_EQ(cgroup_memory_headroom(root.path(), self), std::optional<std::uint64_t>(1500));

    // Usage above the limit leaves no room rather than wrapping around.
    write_text_file(root / "user/app/memory.current", "3500\n");
    EXPECT_EQ(cgroup_memory_headroom(root.path(), self), std::optional<std::uint64_t>(0));
}

TEST(CgroupHeadroom, ReadsTheOlderMemoryController)
{
    TempDir root;
    // The unlimited value of the older controller is a huge number.
    write_text_file(root / "memory/memory.limit_in_bytes", "9223372036854771712\n");
    write_text_file(root / "memory/memory.usage_in_bytes", "4000\n");
    write_text_file(root / "memory/jobs/memory.limit_in_bytes", "6000\n");
    write_text_file(root / "memory/jobs/memory.usage_in_bytes", "1000\n");
    // Of the three lines, the one whose controller list contains memory gives the path. There
    // /jobs leaves 6000 - 1000 = 5000.
    const std::string self = "9:name=systemd:/\n4:cpu,memory:/jobs\n0::/\n";
    EXPECT_EQ(cgroup_memory_headroom(root.path(), self), std::optional<std::uint64_t>(5000));
}

TEST(CgroupHeadroom, NoLimitGivesNothing)
{
    TempDir root;
    write_text_file(root / "user/memory.max", "max\n");
    write_text_file(root / "memory/memory.limit_in_bytes", "9223372036854771712\n");
    EXPECT_FALSE(cgroup_memory_headroom(root.path(), "0::/user\n").has_value());
    EXPECT_FALSE(cgroup_memory_headroom(root.path(), "4:memory:/\n").has_value());
    // A group without a folder is no error; what remains is the root's huge value, which counts as
    // no limit.
    EXPECT_FALSE(cgroup_memory_headroom(root.path(), "4:memory:/elsewhere\n").has_value());
    EXPECT_FALSE(cgroup_memory_headroom(root.path(), "").has_value());
}
