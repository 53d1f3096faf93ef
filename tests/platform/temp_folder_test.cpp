/*
 * Checks that the temporary folder follows TMPDIR, with /tmp when that is unset or empty, and that
 * the start directory is remembered. The environment belongs to the whole process, so the fixture
 * puts TMPDIR back after each test.
 */
#include "platform/temp_folder.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace trlab::platform {
namespace {

class TempFolderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* value = std::getenv("TMPDIR");
        // Kept apart from the text, so that an unset variable is not restored as an empty one.
        hadValue_ = value != nullptr;
        saved_ = hadValue_ ? value : "";
    }
    void TearDown() override {
        if (hadValue_) {
            ::setenv("TMPDIR", saved_.c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }

  private:
    bool hadValue_ = false;
    std::string saved_;
};

TEST_F(TempFolderTest, TmpdirWinsAndTmpIsTheFallback) {
    ::setenv("TMPDIR", "/var/tmp/verodove", 1);
    EXPECT_EQ(tempFolder(), "/var/tmp/verodove");
    ::setenv("TMPDIR", "", 1);
    EXPECT_EQ(tempFolder(), "/tmp");
    ::unsetenv("TMPDIR");
    EXPECT_EQ(tempFolder(), "/tmp");
}

TEST_F(TempFolderTest, StartDirectoryStaysWhenTheWorkingDirectoryChanges) {
    const auto start = initialWorkingDirectory();
    ASSERT_FALSE(start.empty());
    const auto here = std::filesystem::current_path();
    // The start directory was asked for before this change, and must not follow it.
    std::filesystem::current_path("/");
    EXPECT_EQ(initialWorkingDirectory(), start);
    std::filesystem::current_path(here);
}

}  // namespace
}  // namespace trlab::platform
