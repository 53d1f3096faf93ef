/*
 * Checks RuntimeFolder(), which finds or creates the folder of the lock file, and InstanceGuard,
 * which holds a lock in it so that one process at a time counts as the first. The fixture sets
 * VERODOVE_RUNTIME_DIR before each test, so both work below a new temporary folder instead of the
 * user's own.
 */
#include "platform/instance_guard.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace trlab {
namespace {

// Points the runtime folder at a fresh private folder for the test's lifetime.
class RuntimeFolderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp() writes the chosen name over the X's, so this must be a writable array. The
        // "run" folder below it is not made here, which leaves its creation to RuntimeFolder().
        char pattern[] = "/tmp/verodove-guard-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        base_ = pattern;
        ::setenv("VERODOVE_RUNTIME_DIR", (base_ / "run").c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("VERODOVE_RUNTIME_DIR");
        std::error_code ignored;
        std::filesystem::remove_all(base_, ignored);
    }
    std::filesystem::path base_;
};

TEST_F(RuntimeFolderTest, CreatesAPrivateFolder) {
    std::filesystem::path folder;
    std::string error;
    ASSERT_TRUE(RuntimeFolder(folder, error)) << error;
    EXPECT_EQ(folder, base_ / "run");
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(RuntimeFolderTest, RefusesSymlinksAndFoldersOthersCanWrite) {
    std::filesystem::create_directory(base_ / "elsewhere");
    std::filesystem::create_directory_symlink(base_ / "elsewhere", base_ / "run");
    std::filesystem::path folder;
    std::string error;
    EXPECT_FALSE(RuntimeFolder(folder, error));
    EXPECT_TRUE(folder.empty());
    EXPECT_THROW(InstanceGuard guard, std::runtime_error);

    // Removes the link itself, not the folder it points to.
    std::filesystem::remove(base_ / "run");
    std::filesystem::create_directory(base_ / "run");
    ::chmod((base_ / "run").c_str(), 0777);
    EXPECT_FALSE(RuntimeFolder(folder, error));
    EXPECT_NE(error.find("writable"), std::string::npos) << error;
}

TEST_F(RuntimeFolderTest, LockFileThatIsASymlinkIsNotFollowed) {
    std::filesystem::path folder;
    std::string error;
    ASSERT_TRUE(RuntimeFolder(folder, error));
    // The link dangles on purpose: an open that followed it and created the file would make
    // "target" appear, which the last check would notice.
    std::filesystem::create_symlink(base_ / "target", folder / "veRodoveExclusive.lock");
    EXPECT_THROW(InstanceGuard guard, std::runtime_error);
    EXPECT_FALSE(std::filesystem::exists(base_ / "target"));
}

TEST_F(RuntimeFolderTest, OnlyOneProcessHoldsTheGuardUntilItEnds) {
    auto first = std::make_unique<InstanceGuard>();
    EXPECT_TRUE(first->first());

    // flock belongs to the open file, so a second open in another process is refused.
    auto otherProcessGetsIt = []() {
        pid_t child = ::fork();
        if (child == 0) {
            InstanceGuard guard;
            ::_exit(guard.first() ? 0 : 1);
        }
        // Waiting for the child also ends its inherited copy of the parent's descriptor, which
        // could otherwise keep the lock alive after first.reset().
        int status = 0;
        ::waitpid(child, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    };
    EXPECT_FALSE(otherProcessGetsIt());
    first.reset();
    EXPECT_TRUE(otherProcessGetsIt());
}

}  // namespace
}  // namespace trlab
