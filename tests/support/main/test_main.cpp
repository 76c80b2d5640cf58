// The main of every test program without a window.

#include <gtest/gtest.h>

#include "support/test_shards.h"

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (!tarvik::test::select_shard_suites())
        return 2;
    return RUN_ALL_TESTS();
}
