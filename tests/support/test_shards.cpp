#include "support/test_shards.h"

#include <cstdio>
#include <cstdlib>
#include <string>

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
    return *end == '\0' && value >= 0 ? value : -1;
}

} // namespace

bool select_shard_suites()
{
    const char* shardsText = std::getenv("TARVIK_TEST_SHARDS");
    const char* shardText = std::getenv("TARVIK_TEST_SHARD");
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
    std::string filter;
    for (int k = 0; k < unit.total_test_suite_count(); ++k) {
        if (k % shards != shard)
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
