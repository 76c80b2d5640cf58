#pragma once
// Sharding by suites: each shard of a test program runs whole test suites, so
// that a fixture a suite builds once (a Catalog run over real tiles, say) is
// built in one process only, not again in every shard that holds one of its
// cases.

namespace tarvik::test {

// Reads TARVIK_TEST_SHARDS (the number of shards) and TARVIK_TEST_SHARD (this
// one, from 0) and narrows the program to the suites of this shard: suite k
// of the registration order runs in shard k modulo the count. Without the
// variables every suite runs. A filter given on the command line is left to
// GoogleTest's own sharding of single cases, which honours it. Call after
// InitGoogleTest and before RUN_ALL_TESTS; false (with a message on stderr)
// when the variables are malformed.
bool select_shard_suites();

} // namespace tarvik::test
