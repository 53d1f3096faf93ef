/*
 * Drives the saving and loading of calibration files on a real file system whose home directory
 * belongs to the test. An outcome is judged from up to four sides: the returned bool, the info
 * string passed by the caller, the lines in the module log, and the bytes and names left on disk.
 * The cases run from plain round trips through refused files, permissions and symbolic links to
 * failures forced by a file size limit, a blocked folder path or an unset HOME. The last test goes
 * one level up and stores a whole trace set, then reads it back through the blob parser.
 */
#include "modules/calibration/calibration_files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>

#include "foundations/qx_exception.h"
#include "modules/calibration/calibration_blob.h"
#include "modules/calibration/qx_folder.h"
#include "modules/module_log.h"
#include "support/private_home.h"

namespace trlab {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened also gives an
// empty result, so the tests compare with non-empty content, which proves that the file exists
// too.
Bytes readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Looks for a substring, so a test can check part of a message without spelling out the whole
// line.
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
    // The iterator skips "." and "..", and throws if the folder does not exist, so a save or the
    // test itself must have created it before.
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no defined order; sorting makes the result comparable with a fixed
    // list.
    std::sort(names.begin(), names.end());
    return names;
}

// GoogleTest builds a new fixture object for each test, so the home and the log are set up afresh
// and no test depends on what another one saved or logged.
class CalibrationFilesTest : public ::testing::Test {
  protected:
    testing::PrivateHome home;
    testing::ModuleLog log;
    // Only computes the path and creates nothing. Tests that need the folder before the first save
    // create it themselves.
    fs::path folder() const { return home.root() / ".config/Tessaro Labs/Corvane/veRodove"; }
};

TEST_F(CalibrationFilesTest, FolderTypes) {
    // Both expected paths lie under the private home, so the lookup has to follow the test's home
    // directory.
    EXPECT_EQ(QXFolder::getQXFolder(QXFolder::UserSetting), (home.root() / ".config").string());
    EXPECT_EQ(QXFolder::getQXFolder(QXFolder::UserData), (home.root() / ".local/share").string());
    EXPECT_EQ(QXFolder::getQXFolder(QXFolder::Program), QXFolder::getQXFolder(QXFolder::ProgramAlt));
    try {
        // The value 4 stands for a directory type that the lookup does not know. The cast is
        // needed to get such a value past the type check of the enum.
        QXFolder::getQXFolder(static_cast<QXFolder::DirectoryType>(4));
        // Reached only when nothing was thrown; without it a lookup that silently succeeds would
        // pass the test.
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unknown directory type.");
    }
    ::unsetenv("HOME");
    // HOME is removed last because the lookups above need it. This failure is a QXException with
    // its own text, unlike the runtime_error for an unknown type.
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
    // A missing file is an ordinary state: the load returns false and names the full path at
    // status level, and info stays empty, as the check after the later load shows, since nothing
    // clears it in between.
    EXPECT_FALSE(loadCalibrationFile(bytes, 0, "Internal", "DEV2003", info));
    EXPECT_TRUE(contains(log.texts(logging::status),
                         "No internal impedance calibration data found in " +
                             (folder() / "InternalCalibration_DEV2003.cal").string()));
    EXPECT_FALSE(fs::exists(folder())) << "loading never creates the folder";

    // The 0 and 255 in the content would expose code that treats the bytes as text or stops at a
    // zero.
    const Bytes blob{1, 2, 3, 0, 255};
    EXPECT_TRUE(saveCalibrationBlob(blob, 0, "User", "DEV2003", info));
    EXPECT_TRUE(contains(log.texts(logging::status), "Saved calibration data."));
    EXPECT_EQ(readFile(folder() / "UserCalibration_DEV2003.cal"), blob);
    // The exact list also shows that no helper file of the save remains beside the result.
    EXPECT_EQ(folderEntries(folder()), std::vector<std::string>{"UserCalibration_DEV2003.cal"});

    EXPECT_TRUE(loadCalibrationFile(bytes, 0, "User", "DEV2003", info));
    EXPECT_EQ(bytes, blob);
    EXPECT_TRUE(info.empty());

    // A second save replaces the content as a whole.
    const Bytes shorter{9};
    // One byte follows five. Overwriting in place without truncating would leave 9, 2, 3, 0, 255
    // instead of the single 9.
    EXPECT_TRUE(saveCalibrationBlob(shorter, 0, "User", "DEV2003", info));
    EXPECT_EQ(readFile(folder() / "UserCalibration_DEV2003.cal"), shorter);
}

TEST_F(CalibrationFilesTest, EmptyFileAndOtherDeviceTypesReadNothing) {
    fs::create_directories(folder());
    { std::ofstream(folder() / "InternalCalibration_DEV7.cal"); }
    std::string info;
    // The 7 is a marker: it must still be there at the end, which shows that none of the refused
    // loads touched the caller's buffer.
    Bytes bytes{7};
    EXPECT_FALSE(loadCalibrationFile(bytes, 0, "Internal", "DEV7", info));
    EXPECT_TRUE(contains(log.texts(logging::error), "InternalCalibration_DEV7.cal is empty."));
    // The empty file has put its reason into info. Clearing it lets the final check prove that the
    // unsupported device types below add nothing.
    info.clear();

    // The second argument is the device type. Type 0 is served throughout these tests, while 1 and
    // 2 are turned down with a warning in the log only.
    EXPECT_FALSE(loadCalibrationFile(bytes, 1, "Internal", "DEV7", info));
    EXPECT_TRUE(contains(log.texts(logging::warning),
                         "Loading of calibration data not supported for this device type."));
    EXPECT_FALSE(saveCalibrationBlob({1}, 2, "Internal", "DEV7", info));
    EXPECT_TRUE(contains(log.texts(logging::warning),
                         "Saving of calibration data not supported for this device type."));
    EXPECT_TRUE(info.empty());
    EXPECT_EQ(bytes, Bytes{7});
}

// What stands in place of a calibration file and cannot be a calibration is refused before
// a byte of it is read (a FIFO would block the device's loop, a huge file fill the memory),
// and INFO says why, as the log does.
TEST_F(CalibrationFilesTest, FilesThatCannotBeACalibrationAreRefusedUnread) {
    fs::create_directories(folder());
    const fs::path file = folder() / "UserCalibration_DEV7.cal";
    // One obstacle at the calibration path: make puts it there, reason is the end of the expected
    // message, and what labels the trace output and also selects the size limit below.
    struct Case {
        const char* what;
        std::function<void()> make;
        std::string reason;  // after "File <path> "
    };
    const Case cases[] = {
        {"empty", [&] { std::ofstream{file}; }, "is empty."},
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
         "is a FIFO, not a calibration file."},
        {"folder", [&] { fs::create_directory(file); }, "is a folder, not a calibration file."},
        // Sparse: 3 GiB that take no room; reading it whole took 3 GiB of memory.
        {"huge",
         [&] {
             // A byte is written first so that the file exists and can be resized. The shift is
             // done in uintmax_t because 3 << 30 = 3221225472 does not fit a 32-bit int.
             std::ofstream{file} << "x";
             fs::resize_file(file, std::uintmax_t{3} << 30);
         },
         "is too large for calibration data: 3221225472 bytes, a valid calibration has at most " +
             std::to_string(largestCalibBlobBytes(kLargestByteArrayReply)) + "."},
        {"over the limit by one",
         [&] { std::ofstream{file} << std::string(101, 'x'); },
         "is too large for calibration data: 101 bytes, a valid calibration has at most 100."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one path, and the previous one may have left a file, a FIFO or a folder
        // there; remove_all handles each of them and accepts a missing path.
        fs::remove_all(file);
        c.make();
        // Only the last case uses a small limit, so that 101 bytes are one too many. The others
        // use the limit that the message of the huge file quotes.
        const std::size_t limit = std::string(c.what) == "over the limit by one"
                                      ? 100
                                      : largestCalibBlobBytes(kLargestByteArrayReply);
        std::string info;
        Bytes bytes{7};
        EXPECT_FALSE(loadCalibrationFile(bytes, 0, "User", "DEV7", info, limit));
        const std::string line = "File " + file.string() + " " + c.reason;
        // The same line goes two ways: info gets it behind a prefix naming the failed operation,
        // the log gets it bare.
        EXPECT_EQ(info, "Loading of calibration data failed. " + line);
        // The log keeps growing over the loop, so only its last error belongs to the current case.
        EXPECT_EQ(log.texts(logging::error).back(), line);
        EXPECT_EQ(bytes, Bytes{7});
    }
    // At the limit the file is read.
    fs::remove_all(file);
    { std::ofstream{file} << std::string(100, 'x'); }
    std::string info;
    Bytes bytes;
    // The limit is inclusive: 100 bytes pass where 101 were refused. A run of 'x' is no valid
    // blob, so this also shows that loading does not parse the content.
    EXPECT_TRUE(loadCalibrationFile(bytes, 0, "User", "DEV7", info, 100));
    EXPECT_EQ(bytes.size(), 100u);
    EXPECT_TRUE(info.empty());
}

// A save keeps what the user set up: an existing file's permissions, a new file's from the
// umask (not 0600), and a symbolic link stays a link whose target gets the new content.
TEST_F(CalibrationFilesTest, SaveKeepsPermissionsAndLinks) {
    fs::create_directories(folder());
    const fs::path file = folder() / "InternalCalibration_DEV5.cal";
    const fs::perms rw = fs::perms::owner_read | fs::perms::owner_write;
    std::string info;

    // With umask 027 a new file asked for as 0666 becomes 0640, which is owner read and write plus
    // group read, as expected below.
    const mode_t previous = ::umask(027);
    ASSERT_TRUE(saveCalibrationBlob({1}, 0, "Internal", "DEV5", info));
    EXPECT_EQ(fs::status(file).permissions(), rw | fs::perms::group_read);
    ::umask(077);
    // The file is set to 0644 while the umask is 077. A replacement that took its mode from the
    // umask would end up as 0600, so finding 0644 afterwards proves that the old mode was carried
    // over.
    fs::permissions(file, rw | fs::perms::group_read | fs::perms::others_read);
    ASSERT_TRUE(saveCalibrationBlob({2}, 0, "Internal", "DEV5", info));
    ::umask(previous);
    EXPECT_EQ(fs::status(file).permissions(), rw | fs::perms::group_read | fs::perms::others_read);
    EXPECT_EQ(readFile(file), Bytes{2});

    // Links, absolute and relative, to a file elsewhere: the link stays, the target changes.
    const fs::path shared = home.root() / "shared";
    fs::create_directories(shared);
    const fs::path target = shared / "lab.cal";
    { std::ofstream(target) << "old"; }
    fs::permissions(target, rw | fs::perms::group_read | fs::perms::group_write);
    // The regular file has to go first, because create_symlink fails when the name is taken.
    fs::remove(file);
    fs::create_symlink(target, file);
    ASSERT_TRUE(saveCalibrationBlob({3}, 0, "Internal", "DEV5", info));
    EXPECT_TRUE(fs::is_symlink(file));
    EXPECT_EQ(fs::read_symlink(file), target);
    EXPECT_EQ(readFile(target), Bytes{3});
    EXPECT_EQ(fs::status(target).permissions(),
              rw | fs::perms::group_read | fs::perms::group_write);

    const fs::path user = folder() / "UserCalibration_DEV5.cal";
    // A relative link is resolved from the folder that holds it, not from the working directory.
    // Four steps up from veRodove lead to the home root, and from there to shared/lab.cal.
    fs::create_symlink("../../../../shared/lab.cal", user);
    // exists follows the link, so this confirms that the relative path hits the target before the
    // save relies on it.
    ASSERT_TRUE(fs::exists(user));
    ASSERT_TRUE(saveCalibrationBlob({4}, 0, "User", "DEV5", info));
    EXPECT_TRUE(fs::is_symlink(user));
    EXPECT_EQ(readFile(target), Bytes{4});
    // Nothing but the target may remain in its folder, even after two saves through links.
    EXPECT_EQ(folderEntries(shared), std::vector<std::string>{"lab.cal"});
    EXPECT_TRUE(info.empty());
}

TEST_F(CalibrationFilesTest, AFailedWriteKeepsTheOldFileAndReportsIt) {
    const Bytes old{1, 2, 3};
    std::string info;
    // Provides the content that must survive, and the one "Saved calibration data." line counted
    // at the end.
    ASSERT_TRUE(saveCalibrationBlob(old, 0, "Internal", "DEV1", info));

    // Writes beyond 64 bytes fail (EFBIG) while the limit holds.
    const auto previous = ::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    // Only the soft limit is lowered. The hard limit stays, so an unprivileged process can raise
    // the soft one again afterwards.
    small.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The result is stored and checked later because the limit holds for the whole process, test
    // output written to a file included. Both limit and signal handler are restored before any
    // expectation can print.
    const bool saved_ok = saveCalibrationBlob(Bytes(1000, 0xAB), 0, "Internal", "DEV1", info);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, previous);

    EXPECT_FALSE(saved_ok);
    EXPECT_EQ(readFile(folder() / "InternalCalibration_DEV1.cal"), old);
    EXPECT_EQ(folderEntries(folder()), std::vector<std::string>{"InternalCalibration_DEV1.cal"});
    // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
    // message is left open.
    EXPECT_EQ(info.rfind("Saving of calibration data failed. Could not write", 0), 0u) << info;
    EXPECT_TRUE(contains(log.texts(logging::error), info));
    const auto statusLines = log.texts(logging::status);
    // The count stays at 1, from the first save: the failed one must not claim success.
    EXPECT_EQ(std::count(statusLines.begin(), statusLines.end(), "Saved calibration data."), 1);
}

TEST_F(CalibrationFilesTest, FolderCreationFailuresAreReported) {
    // A file where the folder chain should go.
    fs::create_directories(home.root() / ".config");
    { std::ofstream(home.root() / ".config/Tessaro Labs") << "x"; }
    std::string info;
    // A regular file occupies the name of a parent folder, so the chain cannot be created. The
    // save reports this through info and false instead of throwing.
    EXPECT_FALSE(saveCalibrationBlob({1}, 0, "User", "DEV1", info));
    EXPECT_EQ(info.rfind("Saving of calibration data failed. Could not create directory '\"", 0),
              0u)
        << info;
    try {
        // Called directly, the same failure arrives as an exception with a status code, which the
        // save above turns into its message.
        createDirectories(home.root() / ".config/Tessaro Labs/x");
        ADD_FAILURE();
    } catch (const QXException& e) {
        EXPECT_EQ(e.status(), 0x8011);
    }

    // No home at all: the lookup's message reaches info.
    ::unsetenv("HOME");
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
    // The link would lead a careless write test out of the folder: opening Info.txt for writing
    // would follow it and empty the file elsewhere.
    fs::create_symlink(elsewhere, folder() / "Info.txt");
    // The folder exists already, and the call still has to report success.
    EXPECT_TRUE(createDirectories(folder()));
    EXPECT_EQ(readFile(elsewhere), (Bytes{'k', 'e', 'e', 'p', ' ', 'm', 'e'}));
    EXPECT_EQ(folderEntries(folder()), std::vector<std::string>{"Info.txt"});
}

TEST_F(CalibrationFilesTest, StoreWritesTheSetsThatHaveTracesAndReadsThemBack) {
    CalibTraces internal;
    // Mode 16 is the one named INTERNAL.
    internal.mode = 16;
    internal.comment = "internal set";
    CalibTrace trace;
    // A trace is kept only with voltage ranges, current ranges and frequencies all present; step0
    // carries one value for each frequency.
    trace.voltageRanges = {1.0f};
    trace.currentRanges = {1e-3f};
    trace.frequencies = {100.0, 1000.0};
    trace.step0 = {{1, 0}, {2, 0}};
    internal.addTrace(trace);
    std::string info;
    EXPECT_TRUE(saveCalibrationFile(internal, 0, "Internal", "DEV2003", info));
    // A set without traces is refused with an error in the log, while info stays empty and no User
    // file appears in the listing below.
    EXPECT_FALSE(saveCalibrationFile(CalibTraces{}, 0, "User", "DEV2003", info));
    EXPECT_TRUE(contains(log.texts(logging::error),
                         "No calibration data available. Will not create any calibration file."));
    EXPECT_TRUE(info.empty());
    EXPECT_EQ(folderEntries(folder()), std::vector<std::string>{"InternalCalibration_DEV2003.cal"});

    Bytes bytes;
    ASSERT_TRUE(loadCalibrationFile(bytes, 0, "Internal", "DEV2003", info));
    CalibTraces read;
    // Loading yields raw bytes only; parsing them is a separate step, which completes the round
    // trip from set to file and back.
    parseCalibTraceBlob(read, bytes);
    EXPECT_EQ(read.comment, "internal set");
    ASSERT_EQ(read.traces.size(), 1u);
    EXPECT_EQ(read.traces[0].step0, trace.step0);
}

}  // namespace
}  // namespace trlab
