// Staged multi-file GDAL outputs follow the one rule of every output: a
// target that is not a regular file is neither deleted nor replaced.

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "pointcloud/staged_gdal_output.h"
#include "support/test_support.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

TEST(StagedGdalOutput, TargetsThatAreNotRegularFilesAreRefused) {
    test::TempDir dir;
    const fs::path fifo = dir / "roads.shp";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string error;
    {
        StagedGdalOutput staged;
        EXPECT_FALSE(staged.prepare(fifo, error));
        EXPECT_EQ(error, "The output " + fifo.string() +
                             " is a FIFO, not a regular file; it is not replaced. Choose a file name.");
    }
    // A sidecar name taken by a FIFO stops the commit before anything moves.
    const fs::path target = dir / "lakes.shp";
    const fs::path sidecar_fifo = dir / "lakes.dbf";
    ASSERT_EQ(::mkfifo(sidecar_fifo.c_str(), 0600), 0);
    {
        StagedGdalOutput staged;
        ASSERT_TRUE(staged.prepare(target, error)) << error;
        test::write_text_file(staged.file(), "main");
        test::write_text_file(staged.file().parent_path() / "lakes.dbf", "table");
        EXPECT_FALSE(staged.commit(nullptr, error));
        EXPECT_NE(error.find("lakes.dbf is a FIFO"), std::string::npos) << error;
    }
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(fs::status(fifo).type(), fs::file_type::fifo);
    EXPECT_EQ(fs::status(sidecar_fifo).type(), fs::file_type::fifo);
    // The staging folder went with the object.
    for (const fs::directory_entry& entry : fs::directory_iterator(dir.path()))
        EXPECT_NE(entry.path().extension(), ".part") << entry.path();
}

} // namespace
} // namespace tarvik
