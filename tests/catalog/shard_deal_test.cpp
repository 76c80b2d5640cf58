// The deal of a sharded program's suites by their noted costs.

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_shards.h"

namespace tarvik {
namespace {

TEST(ShardDeal, CostliestFirstEachToTheShardWithTheLeastSoFar)
{
    // 192 alone; 56 and 52 start the others; 24 joins 52 (76), 22 joins 56
    // (78), and the ones go to the lighter, of equal ones the lower.
    EXPECT_EQ(test::deal_by_cost({192, 56, 52, 24, 22, 1, 1, 1}, 3),
              (std::vector<long>{0, 1, 2, 2, 1, 2, 2, 1}));
    // Equal costs go round in order, as without noted costs.
    EXPECT_EQ(test::deal_by_cost({1, 1, 1, 1, 1, 1, 1}, 3), (std::vector<long>{0, 1, 2, 0, 1, 2, 0}));
    EXPECT_EQ(test::deal_by_cost({5, 3}, 1), (std::vector<long>{0, 0}));
    EXPECT_TRUE(test::deal_by_cost({}, 3).empty());
}

TEST(ShardDeal, ShardsDifferByNoMoreThanTheCostliestItem)
{
    std::vector<double> costs;
    for (int i = 0; i < 60; ++i)
        costs.push_back(1.0 + (i * 37 % 23) * (i % 5 == 0 ? 4.0 : 0.5));
    for (const long shards : {2L, 3L, 6L}) {
        const std::vector<long> shard = test::deal_by_cost(costs, shards);
        ASSERT_EQ(shard.size(), costs.size());
        std::vector<double> load(static_cast<std::size_t>(shards), 0.0);
        for (std::size_t k = 0; k < costs.size(); ++k) {
            ASSERT_GE(shard[k], 0);
            ASSERT_LT(shard[k], shards);
            load[static_cast<std::size_t>(shard[k])] += costs[k];
        }
        const auto [least, most] = std::minmax_element(load.begin(), load.end());
        EXPECT_LE(*most - *least, *std::max_element(costs.begin(), costs.end())) << shards;
    }
}

} // namespace
} // namespace tarvik
