// The Catalog read-ahead on its own, with a read function the test controls:
// the worker count, tiles handed over in order and once, the bound on the
// tiles held, failed reads, tiles asked for before a worker reached them or
// never listed, and a prompt end while workers wait for room.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "catalog/catalog_read_ahead.h"
#include "catalog/catalog_tile_support.h"

namespace tarvik {
namespace {

using namespace std::chrono_literals;

// Generous: the machine may be loaded.
constexpr auto kPatience = 60s;

template <class Condition>
void waitUntil(Condition done)
{
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (!done() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

// Holds the reads until the test opens it.
struct ReadGate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    int waiting = 0;

    void pass()
    {
        std::unique_lock<std::mutex> lock(mutex);
        ++waiting;
        changed.notify_all();
        changed.wait(lock, [&] { return open; });
    }
    bool waitForReaders(int n)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, kPatience, [&] { return waiting >= n; });
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        changed.notify_all();
    }
};

TEST(CatalogReadAhead, WorkerCountIsTheRequestWithinTwoAndEight)
{
    const struct {
        std::int32_t requested, workers;
    } cases[] = {{0, 2}, {1, 2}, {2, 2}, {4, 4}, {8, 8}, {12, 8}};
    for (const auto& c : cases) {
        CatalogReadAhead<int> ahead({}, c.requested, [](std::uint64_t, int&) { return true; });
        EXPECT_EQ(ahead.workers(), c.workers) << c.requested;
        EXPECT_EQ(ahead.limit(), static_cast<std::size_t>(c.workers) + 1) << c.requested;
    }
}

TEST(CatalogReadAhead, HandsEveryListedTileOverOnceWithinTheBound)
{
    const std::vector<std::uint64_t> ids = {7, 3, 11, 5, 2, 9, 4, 13, 8, 1};
    std::vector<std::atomic<int>> reads(ids.size());
    CatalogReadAhead<std::uint64_t> ahead(ids, 2, [&](std::uint64_t position, std::uint64_t& tile) {
        ++reads[position];
        tile = ids[position] * 100;
        return true;
    });
    // Wait until the workers have filled every place they may.
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (ahead.held() < ahead.limit() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    EXPECT_GE(ahead.held(), ahead.limit());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const std::uint64_t id = ids[i];
        // Taken once a worker has reached it, as the run takes its tiles
        // while they are computed.
        waitUntil([&] { return reads[i].load() > 0; });
        std::uint64_t tile = 0;
        ASSERT_TRUE(ahead.take(id, tile)) << id;
        EXPECT_EQ(tile, id * 100);
        // Handed out once: asked again, it is not available.
        EXPECT_FALSE(ahead.take(id, tile)) << id;
    }
    for (std::size_t i = 0; i < reads.size(); ++i)
        EXPECT_EQ(reads[i].load(), 1) << i;
    // Workers start a tile only below the limit: at most one more each.
    EXPECT_LE(ahead.peakHeld(), ahead.limit() - 1 + static_cast<std::size_t>(ahead.workers()));
    // A tile that was never listed (one finished elsewhere) is answered at once.
    std::uint64_t tile = 0;
    EXPECT_FALSE(ahead.take(99, tile));
}

TEST(CatalogReadAhead, AFailedReadIsAnsweredNotAvailableAndTheOthersStillCome)
{
    const std::vector<std::uint64_t> ids = {1, 2, 3, 4};
    std::atomic<int> reads{0};
    // Four workers: every tile is reached without waiting for room.
    CatalogReadAhead<int> ahead(ids, 4, [&reads](std::uint64_t position, int& tile) {
        ++reads;
        if (position == 1)
            return false;
        if (position == 2)
            throw std::bad_alloc();
        tile = static_cast<int>(position) + 1;
        return true;
    });
    waitUntil([&] { return reads.load() == 4; });
    int tile = 0;
    EXPECT_TRUE(ahead.take(1, tile));
    EXPECT_EQ(tile, 1);
    EXPECT_FALSE(ahead.take(2, tile));
    EXPECT_FALSE(ahead.take(3, tile));
    EXPECT_TRUE(ahead.take(4, tile));
    EXPECT_EQ(tile, 4);
    EXPECT_EQ(ahead.held(), 0u);
}

TEST(CatalogReadAhead, ATileAskedForBeforeAnyWorkerReachedItIsReadByTheCallerAndPassedBy)
{
    const std::vector<std::uint64_t> ids = {1, 2, 3, 4, 5};
    ReadGate gate;
    std::vector<std::atomic<int>> reads(ids.size());
    CatalogReadAhead<int> ahead(ids, 2, [&](std::uint64_t position, int& tile) {
        ++reads[position];
        gate.pass();
        tile = static_cast<int>(position);
        return true;
    });
    // Both workers are inside the reads of tiles 1 and 2.
    ASSERT_TRUE(gate.waitForReaders(2));
    int tile = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(ahead.take(4, tile));
    // No worker had reached it: answered without waiting for the held reads.
    EXPECT_LT(std::chrono::steady_clock::now() - start, kPatience);
    gate.release();
    EXPECT_TRUE(ahead.take(1, tile));
    EXPECT_TRUE(ahead.take(2, tile));
    // The workers go on to tile 3 and past tile 4 to tile 5.
    waitUntil([&] { return reads[2].load() > 0; });
    EXPECT_TRUE(ahead.take(3, tile));
    waitUntil([&] { return reads[4].load() > 0; });
    EXPECT_TRUE(ahead.take(5, tile));
    EXPECT_EQ(tile, 4);
    // Tile 4 was never read ahead: the caller read it.
    EXPECT_EQ(reads[3].load(), 0);
}

TEST(CatalogReadAhead, EndsPromptlyWhileWorkersWaitForRoom)
{
    std::vector<std::uint64_t> ids;
    for (std::uint64_t id = 1; id <= 40; ++id)
        ids.push_back(id);
    std::atomic<int> reads{0};
    {
        CatalogReadAhead<std::vector<int>> ahead(ids, 3, [&](std::uint64_t, std::vector<int>& tile) {
            ++reads;
            tile.assign(16, 1);
            return true;
        });
        const auto until = std::chrono::steady_clock::now() + kPatience;
        while (ahead.held() < ahead.limit() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(5ms);
        ASSERT_GE(ahead.held(), ahead.limit());
        // Nothing is taken: the destructor must wake the waiting workers.
    }
    EXPECT_GE(reads.load(), 4);
    EXPECT_LE(reads.load(), 6);
}

// The read-ahead takes memory only when it fits at once with room for the
// largest tile to spare, so that a worker waiting for memory can always start.
TEST(CatalogReadAhead, MemoryIsTakenOnlyWithRoomForTheLargestTileLeft)
{
    CatalogMemoryGate gate(100);
    EXPECT_TRUE(gate.try_acquire(30, 50));
    EXPECT_EQ(gate.reserved(), 30u);
    EXPECT_FALSE(gate.try_acquire(30, 50)); // 30 + 30 + 50 > 100: nothing taken
    EXPECT_EQ(gate.reserved(), 30u);
    EXPECT_TRUE(gate.try_acquire(20, 50));  // exactly fits
    EXPECT_FALSE(gate.try_acquire(1, 50));
    gate.release(50);
    EXPECT_EQ(gate.reserved(), 0u);
    EXPECT_FALSE(gate.try_acquire(60, 50)); // an empty gate still keeps the room
    CatalogMemoryGate unlimited(0);
    EXPECT_TRUE(unlimited.try_acquire(1u << 30, 1u << 30));
}

} // namespace
} // namespace tarvik
