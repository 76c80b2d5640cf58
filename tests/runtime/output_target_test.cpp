// The atomic output helper replaces regular files only, and sweeps away the
// temporaries of runs that were killed.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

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

// The name this process gives a temporary of the target, with another writer's
// process id in place of its own: "<target>.tarvik-part@<host>.<pid>.<n>.part".
std::string temporary_name_of(const fs::path& target, const std::string& pid) {
    // Named in a folder that does not exist: asking for a temporary sweeps
    // its folder once, and the folder under test must be swept by the write.
    const fs::path elsewhere = fs::temp_directory_path() / "tarvik-naming-only" / target.filename();
    const std::string name = temporary_output_path(elsewhere).filename().string();
    const std::string self = "." + std::to_string(::getpid()) + ".";
    const std::size_t at = name.rfind(self);
    return at == std::string::npos ? std::string() : name.substr(0, at) + "." + pid + name.substr(at + self.size() - 1);
}

TEST(AtomicOutput, OnlyOwnTemporariesOfDeadRunsOnThisHostAreRemoved) {
    test::TempDir dir;
    const std::string dead = std::to_string(finished_process_id());
    const std::string parent = std::to_string(::getppid());
    const std::string self = std::to_string(::getpid());
    const std::string ours = temporary_name_of(dir / "out.tif", dead);
    ASSERT_NE(ours.find(".tarvik-part@"), std::string::npos) << ours;
    const std::string host_mark = ours.substr(ours.find(".tarvik-part@"), ours.rfind("." + dead) - ours.find(".tarvik-part@"));
    struct Case {
        std::string name;
        bool removed;
    };
    const Case cases[] = {
        {ours, true},                                             // a killed run of this output
        {temporary_name_of(dir / "other.laz", dead), true},       // a killed run of another output here
        {temporary_name_of(dir / "out.tif", parent), false},      // a live process is still writing
        {temporary_name_of(dir / "out.tif", self), false},        // this process's own
        // Users' files that merely look like numbered parts are never ours.
        {"thesis.2023.7.part", false},
        {"backup.99999.1.part", false},
        {"out.tif." + dead + ".0.part", false},
        {"out.tif.tarvik-part@other-host." + dead + ".0.part", false}, // another machine's, on a shared folder
        {"out.tif" + host_mark + "x." + dead + ".0.part", false},      // another host whose name ends like ours
        {host_mark.substr(1) + "." + dead + ".0.part", false},          // the mark without a target name
        {"out.tif" + host_mark + "." + dead + ".0.tmp", false},
        {"out.tif" + host_mark + ".x" + dead + ".0.part", false},       // not a process id
    };
    for (const Case& c : cases)
        test::write_text_file(dir / c.name, "partial");
    // A folder or a link of our naming is no temporary file of ours.
    const std::string folder_name = temporary_name_of(dir / "folder", dead);
    const std::string link_name = temporary_name_of(dir / "link", dead);
    fs::create_directory(dir / folder_name);
    fs::create_symlink(dir / "thesis.2023.7.part", dir / link_name);

    // The first output written into the folder sweeps it.
    std::string error;
    ASSERT_TRUE(write_file_atomically(dir / "out.tif", "complete", &error)) << error;
    for (const Case& c : cases)
        EXPECT_EQ(fs::exists(dir / c.name), !c.removed) << c.name;
    EXPECT_TRUE(fs::is_directory(dir / folder_name));
    EXPECT_TRUE(fs::is_symlink(dir / link_name));
    EXPECT_EQ(test::read_text_file(dir / "out.tif"), "complete");

    // The sweep runs once per folder and process; asked directly it finds the
    // same files again.
    const std::string late = temporary_name_of(dir / "late.laz", dead);
    test::write_text_file(dir / late, "partial");
    EXPECT_EQ(remove_stale_temporaries(dir.path()), 1u);
    EXPECT_FALSE(fs::exists(dir / late));
    EXPECT_TRUE(fs::exists(dir / "thesis.2023.7.part"));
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

TEST(RegularInput, DatasetsAreRefusedWhenTheyOrACompanionWouldBlock) {
    test::TempDir dir;
    struct Case {
        const char* what;
        const char* opened;                 // the dataset the reader opens
        std::vector<std::string> fifos;     // FIFOs made beside it
        std::vector<std::string> folders;   // folders made beside it
        const char* refused;                // empty: accepted; else the path named
    };
    const Case cases[] = {
        {"a plain shapefile", "plots.shp", {}, {}, ""},
        {"the shapefile itself", "plots.shp", {"plots.shp"}, {}, "plots.shp"},
        {"its index", "plots.shp", {"plots.shx"}, {}, "plots.shx"},
        {"its table, upper case", "plots.shp", {"plots.DBF"}, {}, "plots.DBF"},
        {"its projection", "plots.shp", {"plots.prj"}, {}, "plots.prj"},
        {"a raster's aux file", "dtm.tif", {"dtm.tif.aux.xml"}, {}, "dtm.tif.aux.xml"},
        {"a raster's world file", "dtm.tif", {"dtm.tfw"}, {}, "dtm.tfw"},
        {"another dataset's companion", "dtm.tif", {"dtm2.tfw", "other.prj"}, {}, ""},
        {"a folder beside it", "dtm.tif", {}, {"dtm.tiles"}, ""},
        {"a dataset that is a folder", "stands.gdb", {}, {"stands.gdb"}, ""},
    };
    for (const Case& c : cases) {
        const fs::path folder = dir / c.what;
        fs::create_directories(folder);
        for (const std::string& name : c.folders)
            fs::create_directories(folder / name);
        for (const std::string& name : c.fifos)
            ASSERT_EQ(::mkfifo((folder / name).c_str(), 0600), 0) << name;
        const fs::path opened = folder / c.opened;
        if (!fs::exists(opened))
            test::write_text_file(opened, "data");
        std::string error;
        const bool accepted = *c.refused == '\0';
        EXPECT_EQ(check_regular_dataset(opened, &error), accepted) << c.what;
        if (accepted)
            continue;
        const fs::path named = folder / c.refused;
        const std::string expected = named == opened
                                         ? "The input " + opened.string() + " is a FIFO, not a regular file."
                                         : "The file " + named.string() + " beside the input " + opened.string() +
                                               " is a FIFO, not a regular file.";
        EXPECT_EQ(error, expected) << c.what;
    }
}

} // namespace
} // namespace tarvik
