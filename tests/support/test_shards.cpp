/*
 * Splits the suites of a test program over several processes by rewriting GoogleTest's filter.
 * Costs noted during static initialisation collect in one map; select_shard_suites later reads the
 * two environment variables, works out the shard of every suite and keeps only its own. Each
 * process computes the whole deal by itself, so the processes agree without exchanging anything,
 * provided they hold the same suites, costs and shard count.
 */
#include "support/test_shards.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarvik::test {

namespace {

// A whole non-negative number, or -1.
long whole_number(const char* text)
{
    if (!text || !*text)
        return -1;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    // strtol stops at the first character it can't use, so "4x" leaves end at the x and gives -1,
    // as does text without digits.
    return *end == '\0' && value >= 0 ? value : -1;
}

// The noted costs by suite name; filled by static constants before main.
std::map<std::string, double>& noted_costs()
{
    // Built on the first call, so constants in other source files can note costs whatever order
    // those files are initialised in.
    static std::map<std::string, double> costs;
    return costs;
}

// The shard of each suite (registration order); empty, with a message, when
// a noted suite is not in the program.
std::vector<long> deal_suites(const ::testing::UnitTest& unit, long shards)
{
    const int count = unit.total_test_suite_count();
    std::vector<long> shard_of(static_cast<std::size_t>(count), 0);
    const std::map<std::string, double>& costs = noted_costs();
    if (costs.empty()) {
        for (int k = 0; k < count; ++k)
            shard_of[static_cast<std::size_t>(k)] = k % shards;
        return shard_of;
    }
    std::vector<double> cost(static_cast<std::size_t>(count), 1.0);
    std::size_t found = 0;
    for (int k = 0; k < count; ++k) {
        const auto noted = costs.find(unit.GetTestSuite(k)->name());
        if (noted != costs.end()) {
            cost[static_cast<std::size_t>(k)] = noted->second;
            ++found;
        }
    }
    // Map keys are unique, so a lower count means that some noted name matched no suite. The loops
    // below only find out which, for the message.
    if (found != costs.size()) {
        for (const auto& [name, seconds] : costs) {
            bool present = false;
            for (int k = 0; k < count && !present; ++k)
                present = name == unit.GetTestSuite(k)->name();
            if (!present)
                std::fprintf(stderr, "a cost of %g s is noted for suite %s, which this program does not have\n",
                             seconds, name.c_str());
        }
        return {};
    }
    return deal_by_cost(cost, shards);
}

} // namespace

std::vector<long> deal_by_cost(const std::vector<double>& costs, long shards)
{
    std::vector<long> shard_of(costs.size(), 0);
    // With no shards, load would be empty and min_element would have no element to return.
    if (shards < 1)
        return shard_of;
    std::vector<std::size_t> order(costs.size());
    for (std::size_t k = 0; k < costs.size(); ++k)
        order[k] = k;
    // The stable sort keeps equal costs in item order, and min_element picks the first of equal
    // loads. Costs {3, 5, 3, 1} on two shards: 5 goes to shard 0, both 3s to shard 1 (load 6),
    // then 1 to shard 0, giving {1, 0, 1, 0}.
    std::stable_sort(order.begin(), order.end(), [&costs](std::size_t a, std::size_t b) { return costs[a] > costs[b]; });
    std::vector<double> load(static_cast<std::size_t>(shards), 0.0);
    for (const std::size_t k : order) {
        const auto least = std::min_element(load.begin(), load.end());
        *least += costs[k];
        shard_of[k] = least - load.begin();
    }
    return shard_of;
}

bool note_suite_cost(const char* suite, double seconds)
{
    noted_costs()[suite] = seconds;
    return true;
}

bool select_shard_suites()
{
    const char* shardsText = std::getenv("TARVIK_TEST_SHARDS");
    const char* shardText = std::getenv("TARVIK_TEST_SHARD");
    // If just one of the two is set, the other reads as -1 below and the call fails.
    if (!shardsText && !shardText)
        return true;
    const long shards = whole_number(shardsText);
    const long shard = whole_number(shardText);
    if (shards < 1 || shard < 0 || shard >= shards) {
        std::fprintf(stderr, "TARVIK_TEST_SHARDS=%s and TARVIK_TEST_SHARD=%s: expected a count of at least 1 and an "
                             "index below it\n",
                     shardsText ? shardsText : "(unset)", shardText ? shardText : "(unset)");
        return false;
    }
    if (shards == 1)
        return true;
    const std::string given = GTEST_FLAG_GET(filter);
    if (given != "*") {
        // Only GoogleTest knows which cases a filter takes; its sharding of
        // single cases keeps to the filter and to the partition.
        setenv("GTEST_TOTAL_SHARDS", shardsText, 1);
        setenv("GTEST_SHARD_INDEX", shardText, 1);
        return true;
    }
    const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
    const std::vector<long> shard_of = deal_suites(unit, shards);
    // An empty deal is the error signal of deal_suites, except in a program without suites, where
    // it is the normal result.
    if (shard_of.empty() && unit.total_test_suite_count() > 0)
        return false;
    // Three suites A, B and C without noted costs on two shards give shard 0 the filter "A.*:C.*".
    std::string filter;
    for (int k = 0; k < unit.total_test_suite_count(); ++k) {
        if (shard_of[static_cast<std::size_t>(k)] != shard)
            continue;
        if (!filter.empty())
            filter += ':';
        filter += unit.GetTestSuite(k)->name();
        filter += ".*";
    }
    // A shard with no suite of its own runs nothing, not everything.
    GTEST_FLAG_SET(filter, filter.empty() ? std::string("-*") : filter);
    return true;
}

} // namespace tarvik::test
