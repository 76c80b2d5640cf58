#pragma once
// Sharding by suites: each shard of a test program runs whole test suites, so
// that a fixture a suite builds once (a Catalog run over real tiles, say) is
// built in one process only, not again in every shard that holds one of its
// cases.

#include <vector>

namespace tarvik::test {

// Reads TARVIK_TEST_SHARDS (the number of shards) and TARVIK_TEST_SHARD (this
// one, from 0) and narrows the program to the suites of this shard. Where the
// program noted no suite's cost, suite k of the registration order runs in
// shard k modulo the count. Where it noted some (TARVIK_SUITE_COST), the
// suites are dealt out costliest first, each to the shard with the least cost
// so far (a suite without a noted cost counts one second, ties go to the
// lower shard), so that the shards take about equal time; the deal depends
// only on the program's suites and the noted costs. Without the variables
// every suite runs. A filter given on the command line is left to
// GoogleTest's own sharding of single cases, which honours it. Call after
// InitGoogleTest and before RUN_ALL_TESTS; false (with a message on stderr)
// when the variables are malformed or a noted suite is not in the program.
bool select_shard_suites();

// The shard of each item of `costs`: the costliest first (of equal costs the
// earlier), each to the shard with the least summed cost so far, the lower
// of equal ones.
std::vector<long> deal_by_cost(const std::vector<double>& costs, long shards);

// Notes the CPU seconds a suite takes, its shared fixture included (a rough
// figure: it only evens out the shards); true, for a constant at namespace
// scope. See TARVIK_SUITE_COST.
bool note_suite_cost(const char* suite, double seconds);

} // namespace tarvik::test

#define TARVIK_SUITE_COST_NAME2(line) tarvik_suite_cost_##line
#define TARVIK_SUITE_COST_NAME(line) TARVIK_SUITE_COST_NAME2(line)
// TARVIK_SUITE_COST("BctsCatalog", 190); at namespace scope of a test file:
// the suite's CPU seconds for the shards of its program (parameterised suites
// by their full name, "Prefix/Suite").
#define TARVIK_SUITE_COST(suite, seconds)                                                                              \
    [[maybe_unused]] static const bool TARVIK_SUITE_COST_NAME(__COUNTER__) =                                          \
        ::tarvik::test::note_suite_cost(suite, seconds)
