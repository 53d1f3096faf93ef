/*
 * Tests how the per-user setting and data folders are chosen from the environment, and where the
 * program's own folder is found. The lookups are repeated after each change of the variables, so
 * they must read the environment afresh on each call. An empty path is the answer when no folder
 * can be had.
 */
#include "platform/user_folders.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "../support/private_home.h"

namespace trlab::platform {
namespace {

TEST(UserFolders, XdgVariablesWinAndHomeIsTheFallbackAndBothAreCreated) {
    testing::PrivateHome home;
    ASSERT_FALSE(home.root().empty());
    EXPECT_EQ(userSettingFolder(), home.root() / ".config");
    EXPECT_EQ(userDataFolder(), home.root() / ".local/share");
    // Checked after the lookups, since asking for a folder is what creates it.
    EXPECT_TRUE(std::filesystem::is_directory(home.root() / ".config"));
    EXPECT_TRUE(std::filesystem::is_directory(home.root() / ".local/share"));

    ::setenv("XDG_CONFIG_HOME", (home.root() / "cfg").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home.root() / "data").c_str(), 1);
    EXPECT_EQ(userSettingFolder(), home.root() / "cfg");
    EXPECT_EQ(userDataFolder(), home.root() / "data");

    // Relative or empty XDG values do not count.
    ::setenv("XDG_CONFIG_HOME", "relative/cfg", 1);
    ::setenv("XDG_DATA_HOME", "", 1);
    EXPECT_EQ(userSettingFolder(), home.root() / ".config");
    EXPECT_EQ(userDataFolder(), home.root() / ".local/share");
}

TEST(UserFolders, NoHomeAndAFileInTheWayGiveNoFolder) {
    testing::PrivateHome home;
    ::unsetenv("HOME");
    EXPECT_TRUE(userSettingFolder().empty());
    EXPECT_TRUE(userDataFolder().empty());

    // A regular file sits where the folder should go, so no directory can be created there.
    const auto blocker = home.root() / "file";
    { std::ofstream(blocker) << "x"; }
    ::setenv("XDG_CONFIG_HOME", blocker.c_str(), 1);
    EXPECT_TRUE(userSettingFolder().empty());
}

TEST(UserFolders, ProgramFolderHoldsThisExecutable) {
    const auto folder = programFolder();
    ASSERT_FALSE(folder.empty());
    // Ties the test to its executable's name: renaming platform_tests breaks it.
    EXPECT_TRUE(std::filesystem::exists(folder / "platform_tests"));
}

}  // namespace
}  // namespace trlab::platform
