// The atomic output helper replaces regular files only, and sweeps away the
// temporaries of runs that were killed.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "runtime/atomic_file.h"
#include "runtime/platform.h"
#include "support/test_support.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

// A process id that surely belongs to no running process: a child that has
// exited and been reaped.
pid_t finished_process_id() {
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

TEST(AtomicOutput, TargetsThatAreNotRegularFilesAreNeverReplaced) {
    test::TempDir dir;
    // The device through a link, as a user might name /dev/null.
    const test::NonRegularFiles special(dir.path(), "out", "/dev/null");
    ASSERT_TRUE(special.ready);
    const fs::path device = special.entries.back().path;
    for (const auto& c : special.entries) {
        const fs::path& target = c.path;
        const fs::file_status before = fs::status(target);
        const std::string message = "The output " + target.string() + " is a " + c.kind +
                                    ", not a regular file; it is not replaced. Choose a file name.";
        std::string error;
        EXPECT_FALSE(check_output_target(target, &error)) << c.kind;
        EXPECT_EQ(error, message);

        // Every way through the helper refuses, and writes nothing.
        bool wrote = false;
        error.clear();
        EXPECT_FALSE(write_output_atomically(
            target,
            [&](const fs::path& tmp, std::string*) {
                wrote = true;
                test::write_text_file(tmp, "data");
                return true;
            },
            &error));
        EXPECT_FALSE(wrote) << c.kind;
        EXPECT_EQ(error, message);
        EXPECT_FALSE(write_file_atomically(target, "data", &error)) << c.kind;

        // A writer that made its own temporary is stopped at the commit.
        const fs::path tmp = temporary_output_path(target);
        test::write_text_file(tmp, "data");
        error.clear();
        EXPECT_FALSE(commit_output_file(tmp, target, &error)) << c.kind;
        EXPECT_EQ(error, message);
        EXPECT_FALSE(fs::exists(tmp));

        EXPECT_EQ(fs::status(target).type(), before.type()) << c.kind;
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(device)));
    }
    EXPECT_EQ(fs::status("/dev/null").type(), fs::file_type::character);

    // Regular files and new names are written as always.
    std::string error;
    EXPECT_TRUE(check_output_target(dir / "new.out", &error));
    ASSERT_TRUE(write_file_atomically(dir / "new.out", "one", &error)) << error;
    ASSERT_TRUE(write_file_atomically(dir / "new.out", "two", &error)) << error;
    EXPECT_EQ(test::read_text_file(dir / "new.out"), "two");
}

TEST(AtomicOutput, TemporariesOfDeadRunsAreRemovedOthersStay) {
    test::TempDir dir;
    const std::string dead = std::to_string(finished_process_id());
    const std::string parent = std::to_string(::getppid());
    const std::string self = std::to_string(::getpid());
    struct Case {
        const char* name_prefix;
        std::string pid;
        const char* tail;
        bool removed;
    };
    const Case cases[] = {
        {"out.tif.", dead, ".0.part", true},           // a killed run of this output
        {"other.laz.", dead, ".17.part", true},        // a killed run of another output here
        {"out.tif.", parent, ".0.part", false},        // a live process is still writing
        {"out.tif.", self, ".3.part", false},          // this process's own
        {"out.tif.", dead, ".part", false},            // not the helper's naming
        {"out.tif.", dead, ".0.tmp", false},           // not the helper's naming
        {"notes.", "x" + dead, ".0.part", false},      // not a process id
    };
    for (const Case& c : cases)
        test::write_text_file(dir / (c.name_prefix + c.pid + c.tail), "partial");
    // A folder of that naming is no temporary file of ours.
    fs::create_directory(dir / ("folder." + dead + ".1.part"));

    // The first output written into the folder sweeps it.
    std::string error;
    ASSERT_TRUE(write_file_atomically(dir / "out.tif", "complete", &error)) << error;
    for (const Case& c : cases)
        EXPECT_EQ(fs::exists(dir / (c.name_prefix + c.pid + c.tail)), !c.removed) << c.name_prefix << c.pid << c.tail;
    EXPECT_TRUE(fs::is_directory(dir / ("folder." + dead + ".1.part")));
    EXPECT_EQ(test::read_text_file(dir / "out.tif"), "complete");

    // The sweep runs once per folder and process; asked directly it finds the
    // same files again.
    test::write_text_file(dir / ("late.laz." + dead + ".0.part"), "partial");
    EXPECT_EQ(remove_stale_temporaries(dir.path()), 1u);
    EXPECT_FALSE(fs::exists(dir / ("late.laz." + dead + ".0.part")));
}

TEST(RegularInput, DevicesPipesAndFoldersAreNamed) {
    test::TempDir dir;
    const fs::path fifo = dir / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    test::write_text_file(dir / "file", "x");
    struct Case {
        fs::path path;
        const char* kind; // empty: accepted
    };
    for (const Case& c : {Case{fifo, "FIFO"}, Case{dir.path(), "folder"}, Case{"/dev/null", "character device"},
                          Case{dir / "file", ""}, Case{dir / "absent", ""}}) {
        EXPECT_EQ(special_file_kind(c.path), c.kind) << c.path;
        std::string error;
        EXPECT_EQ(check_regular_input(c.path, &error), std::string(c.kind).empty()) << c.path;
        if (*c.kind != '\0')
            EXPECT_EQ(error, "The input " + c.path.string() + " is a " + c.kind + ", not a regular file.");
    }
}

} // namespace
} // namespace tarvik
