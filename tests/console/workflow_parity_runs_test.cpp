// The workflow parity tool as the shipped console program runs it: found by
// name, its usage exit, and a bad point budget ending as a fatal error.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "program_run.h"
#include "support/test_support.h"

namespace tarvik {
namespace {

using test::ProgramRun;
using test::run_program;

TEST(ConsoleProgram, WorkflowParityIsDispatchedWithItsExits) {
    test::TempDir dir;
    const ProgramRun usage = run_program({"--tool", "workflow-parity"}, dir.path());
    EXPECT_EQ(usage.code, 2);
    EXPECT_EQ(usage.err, "Usage: TarvikCLI --tool workflow-parity --input <las/laz> [--benchmark-only]\n");
    EXPECT_TRUE(usage.out.empty());

    const ProgramRun budget =
        run_program({"--tool", "workflow-parity", "--input", (dir / "a.las").string(), "--max-points", "x"},
                    dir.path());
    EXPECT_EQ(budget.code, 2);
    EXPECT_EQ(budget.err, "ERROR: Invalid value for --max-points: \"x\" (invalid stoull argument)\n");
}

} // namespace
} // namespace tarvik
