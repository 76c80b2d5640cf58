// The user's private secrets file: mode 0600 in a 0700 folder, replaced
// whole, removable when absent, and never readable through a symbolic link.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "runtime/secret_file.h"
#include "support/test_support.h"

namespace tarvik {
namespace {

mode_t modeOf(const std::filesystem::path& path)
{
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST(SecretFile, StoredForTheUserAloneAndReplacedWhole)
{
    test::ScopedHome home;
    const mode_t oldMask = ::umask(0); // even a permissive umask gives 0600
    std::string error;
    ASSERT_TRUE(write_secret("map-token", "first value", &error)) << error;
    ::umask(oldMask);
    const auto path = secret_folder() / "map-token";
    EXPECT_EQ(secret_folder(), home.app_data() / "Secrets");
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(modeOf(secret_folder()), 0700u);
    EXPECT_EQ(read_secret("map-token").value_or(""), "first value");

    ASSERT_TRUE(write_secret("map-token", "second", &error)) << error;
    EXPECT_EQ(read_secret("map-token").value_or(""), "second");
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_FALSE(std::filesystem::exists(secret_folder() / "map-token.part"));

    // A folder opened up by hand is closed again on the next write.
    ::chmod(secret_folder().c_str(), 0755);
    ASSERT_TRUE(write_secret("map-token", "third", &error)) << error;
    EXPECT_EQ(modeOf(secret_folder()), 0700u);

    ASSERT_TRUE(remove_secret("map-token", &error)) << error;
    EXPECT_FALSE(read_secret("map-token").has_value());
    EXPECT_TRUE(remove_secret("map-token", &error)) << "removing an absent secret succeeds";
}

TEST(SecretFile, RefusesNamesThatLeaveTheFolderAndLinks)
{
    test::ScopedHome home;
    std::string error;
    for (const char* bad : {"", "..", "../escape", "a/b", "with space"}) {
        EXPECT_FALSE(write_secret(bad, "x", &error)) << bad;
        EXPECT_FALSE(read_secret(bad).has_value()) << bad;
    }
    ASSERT_TRUE(write_secret("real", "value", &error)) << error;
    const auto outside = home.home() / "outside.txt";
    test::write_text_file(outside, "not a secret");
    std::filesystem::create_symlink(outside, secret_folder() / "linked");
    EXPECT_FALSE(read_secret("linked").has_value());
}

} // namespace
} // namespace tarvik
