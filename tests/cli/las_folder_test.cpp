// The LAS/LAZ listing of an input folder: what is kept, the order, and the
// file-system errors that name the failing step.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/las_folder.h"
#include "support/test_support.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

TEST(ListLasFolder, KeepsLasAndLazFilesOfTheFolderItselfSortedByPath) {
    test::TempDir dir;
    // The extension is compared without regard to case. "las" has no extension, and neither has
    // ".laz", since a leading dot belongs to the name. In "d.las.bak" and "e.copc.laz" the last
    // part alone counts.
    for (const char* name : {"b.laz", "A.LAS", "a.las", "c.LaZ", "notes.txt", "las", ".laz", "d.las.bak", "e.copc.laz"})
        test::write_text_file(dir / name, "x");
    fs::create_directories(dir / "sub");
    test::write_text_file(dir / "sub" / "inner.las", "x");
    fs::create_directories(dir / "folder.las");
    // A link is judged by its target: this one leads to a regular file and is kept, while the
    // dangling one is left out like the folder named folder.las.
    fs::create_symlink(dir / "a.las", dir / "link.las");
    fs::create_symlink(dir / "gone.las", dir / "dangling.laz");

    const std::vector<fs::path> files = list_las_folder(dir.path());
    // Paths sort by character code, so "A.LAS" comes before "a.las".
    const std::vector<fs::path> expected = {dir / "A.LAS",  dir / "a.las",      dir / "b.laz",
                                            dir / "c.LaZ",  dir / "e.copc.laz", dir / "link.las"};
    EXPECT_EQ(files, expected);
}

TEST(ListLasFolder, EmptyFolderGivesAnEmptyList) {
    test::TempDir dir;
    EXPECT_TRUE(list_las_folder(dir.path()).empty());
}

TEST(ListLasFolder, FoldersThatCannotBeListedRaiseTheNamedError) {
    test::TempDir dir;
    test::write_text_file(dir / "plain.las", "x");
    for (const fs::path& folder : {dir / "missing", dir / "plain.las"}) {
        try {
            list_las_folder(folder);
            // Reached only when nothing was thrown, which would otherwise pass unnoticed.
            ADD_FAILURE() << "no error for " << folder;
        } catch (const fs::filesystem_error& e) {
            EXPECT_NE(std::string(e.what()).find("directory_iterator::directory_iterator"), std::string::npos)
                << e.what();
            EXPECT_EQ(e.path1(), folder);
        }
    }
}

} // namespace
} // namespace tarvik
