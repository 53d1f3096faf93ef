/*
 * Exercises finding, saving and loading calibration files against a throwaway home directory. The
 * fixture pairs that home with a log recorder, so tests can compare what the caller is told, what
 * is logged and what is left in the folder. Raw byte blobs cover round trips, refusals and
 * failures, and a structured trace set is saved, loaded and parsed back at the end. Two tests
 * remove HOME and one lowers a process-wide file size limit, so the order of steps inside those
 * tests matters.
 */
#include "modules/calibration_files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "../support/private_home.h"
#include "foundations/qx_exception.h"
#include "module_log.h"
#include "modules/calibration_blob.h"
#include "modules/qx_folder.h"

namespace trlab {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Returns the file's bytes unchanged. A path that cannot be opened gives an empty vector rather
// than an error, so a match with non-empty bytes also proves that the file exists.
Bytes readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool contains(const std::vector<std::string>& lines, const std::string& text) {
    for (const auto& line : lines) {
        if (line.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Only the files the test expects: no temporary or probe file is left behind.
std::vector<std::string> folderEntries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    // directory_iterator gives entries in no specified order, so they are sorted to allow
    // comparison with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

class CalibrationFilesTest : public ::testing::Test {
  protected:
    testing::PrivateHome home;
    testing::ModuleLog log;
    fs::path folder() const { return home.root() / ".config/Tessaro Labs/Corvane/veRodove"; }
};

TEST_F(CalibrationFilesTest, FolderTypes) {
    EXPECT_EQ(QXFolder::getQXFolder(QXFolder::UserSetting), (home.root() / ".config").string());
    EXPECT_EQ(QXFolder::getQXFolder(QXFolder::UserData), (home.root() / ".local/share").string());
    EXPECT_EQ(QXFolder::getQXFolder(QXFolder::Program), QXFolder::getQXFolder(QXFolder::ProgramAlt));
    try {
        QXFolder::getQXFolder(static_cast<QXFolder::DirectoryType>(4));
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unknown directory type.");
    }
    ::unsetenv("HOME");
    try {
        QXFolder::getQXFolder(QXFolder::UserSetting);
        ADD_FAILURE();
    } catch (const QXException& e) {
        EXPECT_STREQ(e.what(), "Could not identify/create the user setting directory or "
                               "directory is not accessible.");
    }
}

TEST_F(CalibrationFilesTest, SaveCreatesTheFolderAndLoadReadsTheFileBack) {
    std::string info;
    Bytes bytes;
    // Nothing has been saved yet. A missing file makes the load return false but counts as a
    // normal state: the message goes to the status log.
    EXPECT_FALSE(loadCalibrationFile(bytes, 0, "Internal", "DEV2003", info));
    EXPECT_TRUE(contains(log.texts(logging::status),
                         "No internal impedance calibration data found in " +
                             (folder() / "InternalCalibration_DEV2003.cal").string()));
    EXPECT_FALSE(fs::exists(folder())) << "loading never creates the folder";

    // The 0 and 255 would expose code that treats the blob as text or stops at a zero byte.
    const Bytes blob{1, 2, 3, 0, 255};
    EXPECT_TRUE(saveCalibrationBlob(blob, 0, "User", "DEV2003", info));
    EXPECT_TRUE(contains(log.texts(logging::status), "Saved calibration data."));
    EXPECT_EQ(readFile(folder() / "UserCalibration_DEV2003.cal"), blob);
    EXPECT_EQ(folderEntries(folder()), std::vector<std::string>{"UserCalibration_DEV2003.cal"});

    EXPECT_TRUE(loadCalibrationFile(bytes, 0, "User", "DEV2003", info));
    EXPECT_EQ(bytes, blob);
    EXPECT_TRUE(info.empty());

    // A second save replaces the content as a whole.
    const Bytes shorter{9};
    // One byte over five: writing in place without truncating would leave 9, 2, 3, 0, 255 instead
    // of just 9.
    EXPECT_TRUE(saveCalibrationBlob(shorter, 0, "User", "DEV2003", info));
    EXPECT_EQ(readFile(folder() / "UserCalibration_DEV2003.cal"), shorter);
}

TEST_F(CalibrationFilesTest, EmptyFileAndOtherDeviceTypesReadNothing) {
    fs::create_directories(folder());
    { std::ofstream(folder() / "InternalCalibration_DEV7.cal"); }
    std::string info;
    // Preset to 7 so the last check can show that the failed loads left the caller's buffer alone.
    Bytes bytes{7};
    EXPECT_FALSE(loadCalibrationFile(bytes, 0, "Internal", "DEV7", info));
    EXPECT_TRUE(contains(log.texts(logging::error), "InternalCalibration_DEV7.cal is empty."));

    // The saves and loads that succeed in these tests use device type 0; 1 and 2 are turned away
    // with a warning, and info stays empty.
    EXPECT_FALSE(loadCalibrationFile(bytes, 1, "Internal", "DEV7", info));
    EXPECT_TRUE(contains(log.texts(logging::warning),
                         "Loading of calibration data not supported for this device type."));
    EXPECT_FALSE(saveCalibrationBlob({1}, 2, "Internal", "DEV7", info));
    EXPECT_TRUE(contains(log.texts(logging::warning),
                         "Saving of calibration data not supported for this device type."));
    EXPECT_TRUE(info.empty());
    EXPECT_EQ(bytes, Bytes{7});
}

TEST_F(CalibrationFilesTest, AFailedWriteKeepsTheOldFileAndReportsIt) {
    const Bytes old{1, 2, 3};
    std::string info;
    ASSERT_TRUE(saveCalibrationBlob(old, 0, "Internal", "DEV1", info));

    // Writes beyond 64 bytes fail (EFBIG) while the limit holds.
    const auto previous = ::signal(SIGXFSZ, SIG_IGN);
    // SIGXFSZ is ignored first because its default action ends the process; once ignored, the
    // oversized write fails with an error instead.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    // Lowering the soft limit alone leaves the hard limit as it was, so the process may raise the
    // soft limit again afterwards.
    small.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The result is stored and checked after the limit and the signal handler are back, because
    // the limit covers the whole process, including test output redirected to a file. The 1000
    // bytes cannot fit into 64.
    const bool saved_ok = saveCalibrationBlob(Bytes(1000, 0xAB), 0, "Internal", "DEV1", info);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, previous);

    EXPECT_FALSE(saved_ok);
    EXPECT_EQ(readFile(folder() / "InternalCalibration_DEV1.cal"), old);
    EXPECT_EQ(folderEntries(folder()), std::vector<std::string>{"InternalCalibration_DEV1.cal"});
    EXPECT_EQ(info.rfind("Saving of calibration data failed. Could not write", 0), 0u) << info;
    EXPECT_TRUE(contains(log.texts(logging::error), info));
    const auto statusLines = log.texts(logging::status);
    EXPECT_EQ(std::count(statusLines.begin(), statusLines.end(), "Saved calibration data."), 1);
}

TEST_F(CalibrationFilesTest, FolderCreationFailuresAreReported) {
    // A file where the folder chain should go.
    fs::create_directories(home.root() / ".config");
    { std::ofstream(home.root() / ".config/Tessaro Labs") << "x"; }
    std::string info;
    EXPECT_FALSE(saveCalibrationBlob({1}, 0, "User", "DEV1", info));
    EXPECT_EQ(info.rfind("Saving of calibration data failed. Could not create directory '\"", 0),
              0u)
        << info;
    try {
        // Called directly, the same obstacle surfaces as an exception with a status; the save
        // above turned it into false and a text in info.
        createDirectories(home.root() / ".config/Tessaro Labs/x");
        ADD_FAILURE();
    } catch (const QXException& e) {
        EXPECT_EQ(e.status(), 0x8011);
    }

    // No home at all: the lookup's message reaches info.
    ::unsetenv("HOME");
    // Emptied because the failed save left its message here, and the next check compares the whole
    // string.
    info.clear();
    Bytes bytes;
    EXPECT_FALSE(loadCalibrationFile(bytes, 0, "User", "DEV1", info));
    EXPECT_EQ(info, "Loading of calibration data failed. Could not identify/create the user "
                    "setting directory or directory is not accessible.");
}

TEST_F(CalibrationFilesTest, ProbeNeitherFollowsNorTruncatesAnInfoFile) {
    // A pre-existing Info.txt (or a link of that name pointing elsewhere) is left as it is.
    fs::create_directories(folder());
    const auto elsewhere = home.root() / "precious";
    { std::ofstream(elsewhere) << "keep me"; }
    fs::create_symlink(elsewhere, folder() / "Info.txt");
    // Opening Info.txt for writing would go through the link and wipe the target, so the check of
    // its seven bytes below shows that the probe kept off.
    EXPECT_TRUE(createDirectories(folder()));
    EXPECT_EQ(readFile(elsewhere), (Bytes{'k', 'e', 'e', 'p', ' ', 'm', 'e'}));
    EXPECT_EQ(folderEntries(folder()), std::vector<std::string>{"Info.txt"});
}

TEST_F(CalibrationFilesTest, StoreWritesTheSetsThatHaveTracesAndReadsThemBack) {
    CalibTraces internal;
    internal.mode = 16;
    internal.comment = "internal set";
    CalibTrace trace;
    trace.voltageRanges = {1.0f};
    trace.currentRanges = {1e-3f};
    trace.frequencies = {100.0, 1000.0};
    trace.step0 = {{1, 0}, {2, 0}};
    internal.addTrace(trace);
    std::string info;
    EXPECT_TRUE(saveCalibrationFile(internal, 0, "Internal", "DEV2003", info));
    // A set without traces is refused: the reason goes to the error log, info stays empty, and no
    // User file appears in the folder.
    EXPECT_FALSE(saveCalibrationFile(CalibTraces{}, 0, "User", "DEV2003", info));
    EXPECT_TRUE(contains(log.texts(logging::error),
                         "No calibration data available. Will not create any calibration file."));
    EXPECT_TRUE(info.empty());
    EXPECT_EQ(folderEntries(folder()), std::vector<std::string>{"InternalCalibration_DEV2003.cal"});

    Bytes bytes;
    ASSERT_TRUE(loadCalibrationFile(bytes, 0, "Internal", "DEV2003", info));
    CalibTraces read;
    parseCalibTraceBlob(read, bytes);
    EXPECT_EQ(read.comment, "internal set");
    ASSERT_EQ(read.traces.size(), 1u);
    EXPECT_EQ(read.traces[0].step0, trace.step0);
}

}  // namespace
}  // namespace trlab
