#include "foundations/logging.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <fstream>
#include <regex>
#include <thread>

#include "foundations/log_capture.h"

namespace trlab {
namespace {

using testing::LogCapture;

std::vector<std::string> logFiles(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (std::regex_match(name, std::regex(R"(veRodoveTest_\d{8}_\d{5}\.log)"))) {
            names.push_back(name);
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The date in this day's log file names.
std::string today() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[16];
    std::strftime(text, sizeof text, "%Y%m%d", &local);
    return text;
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void logOneOfEach() {
    for (int level = logging::trace; level <= logging::status; ++level) {
        QX_LOG(level) << "record " << level;
    }
}

TEST(LoggingTest, ThresholdDecidesWhichSeveritiesAreWritten) {
    struct Case {
        int setLevel;
        std::vector<std::string> written;
    };
    const Case cases[] = {
        {3, {"record 3", "record 4", "record 5", "record 6"}},
        {9, {"record 6"}},  // above 6 is taken as 6: status records still pass
        {6, {"record 6"}},
        {-1, {"record 0", "record 1", "record 2", "record 3", "record 4", "record 5", "record 6"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setLevel);
        LogCapture log;
        ASSERT_TRUE(log.ok());
        logging::setLogLevel(c.setLevel);
        EXPECT_EQ(logging::logLevel(), std::min(c.setLevel, 6));
        logOneOfEach();
        EXPECT_EQ(log.messages(), c.written);
    }
}

TEST(LoggingTest, DefaultThresholdIsWarning) {
    EXPECT_EQ(logging::logLevel(), logging::warning);
}

TEST(LoggingTest, DisabledRecordIsNotComposed) {
    LogCapture log(logging::warning);
    int composed = 0;
    auto expensive = [&] {
        ++composed;
        return "text";
    };
    QX_LOG(logging::debug) << expensive();
    EXPECT_EQ(composed, 0);
    QX_LOG(logging::error) << expensive();
    EXPECT_EQ(composed, 1);
}

TEST(LoggingTest, ObserverSeesEveryTextRecordWithItsSeverityUntilRemoved) {
    LogCapture log(logging::warning);
    using Seen = std::vector<std::pair<logging::severity_level, std::string>>;
    Seen seen;
    const auto previous =
        logging::setLogObserver([&](logging::severity_level level, const std::string& text) {
            seen.emplace_back(level, text);
        });
    logging::logText(logging::debug, "below the threshold");
    QX_LOG(logging::error) << "composed " << 7;
    QX_LOG(logging::info) << "never composed";
    const auto mine = logging::setLogObserver(previous);
    logging::logText(logging::error, "after removal");
    EXPECT_EQ(seen,
              (Seen{{logging::debug, "below the threshold"}, {logging::error, "composed 7"}}));
    EXPECT_TRUE(static_cast<bool>(mine));
}

TEST(LoggingTest, ConsoleAndFileLinesFollowThePattern) {
    LogCapture log(logging::trace);
    ASSERT_TRUE(log.ok());
    QX_LOG(logging::warning) << "first";
    QX_LOG(logging::debug) << "second " << 0.0 << ' ' << 1.5;
    QX_LOG(7) << "beyond the table";

    const std::regex consoleLine(
        R"(\d\d:\d\d\.\d\d\.\d{6} \[[^\]]+\] \[(\d+)\] \[([a-z0-9]+)\] (.*))");
    const auto lines = log.consoleLines();
    ASSERT_EQ(lines.size(), 3u);
    const std::pair<const char*, const char*> expected[] = {
        {"warning", "first"}, {"debug", "second 0 1.5"}, {"7", "beyond the table"}};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(lines[i], match, consoleLine)) << lines[i];
        EXPECT_EQ(match[1], std::to_string(i));  // sequence number from 0
        EXPECT_EQ(match[2], expected[i].first);
        EXPECT_EQ(match[3], expected[i].second);
    }

    const auto files = logFiles(log.logFolder());
    ASSERT_EQ(files.size(), 1u);
    const std::string text = readFile(log.logFolder() / files[0]);
    const std::regex fileLine(
        R"(\d{4}-\d\d-\d\d \d\d:\d\d\.\d\d\.\d{6} \[[^\]]+\] \[0\] \[warning\] first)");
    std::istringstream in(text);
    std::string first;
    std::getline(in, first);
    EXPECT_TRUE(std::regex_match(first, fileLine)) << first;
    // The folder holds the log files alone: the empty file that showed it takes files is gone.
    std::vector<std::string> all;
    for (const auto& entry : std::filesystem::directory_iterator(log.logFolder())) {
        all.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(all, files);
}

// A test reads what was logged while other threads (a listener, a session) still log: the
// capture must let both happen at once (ThreadSanitizer checks this one).
TEST(LoggingTest, CaptureMayBeReadWhileAnotherThreadLogs) {
    LogCapture log(logging::trace);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i) {
            QX_LOG(logging::error) << "line " << i;
        }
        done = true;
    });
    std::size_t seen = 0;
    while (!done.load()) {
        seen = std::max(seen, log.messages().size());
    }
    writer.join();
    EXPECT_EQ(log.messages().size(), 2000u);
    EXPECT_LE(seen, 2000u);
}

// A thread that runs from before logging is set up logs only after another thread's first
// record, told by a flag that orders nothing else (a listener that logs when a client comes,
// beside a test's own line): the logger must reach it made whole (ThreadSanitizer checks this
// one; it needs a program that has not logged before, as ctest runs each test).
TEST(LoggingTest, ThreadFromBeforeSetUpLogsAfterAnotherThreadsFirstRecord) {
    std::atomic<bool> firstLogged{false};
    std::thread other([&] {
        while (!firstLogged.load(std::memory_order_relaxed)) {
            std::this_thread::yield();
        }
        QX_LOG(logging::error) << "second";
    });
    LogCapture log(logging::trace);
    QX_LOG(logging::error) << "first";
    firstLogged.store(true, std::memory_order_relaxed);
    other.join();
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"first", "second"}));
}

TEST(LoggingTest, SecondSetupChangesNothing) {
    LogCapture log(logging::trace);
    ASSERT_TRUE(log.ok());
    EXPECT_TRUE(logging::setupLogging(LogCapture::kProgram, log.root() / "elsewhere"));
    QX_LOG(logging::error) << "once";
    EXPECT_EQ(log.consoleLines().size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(log.root() / "elsewhere"));
}

TEST(LoggingTest, FileRotatesAfter100KiB) {
    LogCapture log(logging::trace);
    ASSERT_TRUE(log.ok());
    const std::string payload(200, 'x');
    for (int i = 0; i < 700; ++i) {  // about 140 KiB with the line prefixes
        QX_LOG(logging::info) << payload;
    }
    const auto files = logFiles(log.logFolder());
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].substr(files[0].size() - 9), "00000.log");
    EXPECT_EQ(files[1].substr(files[1].size() - 9), "00001.log");
    const auto firstSize = std::filesystem::file_size(log.logFolder() / files[0]);
    EXPECT_GE(firstSize, 100u * 1024u - 300u);
    EXPECT_LE(firstSize, 100u * 1024u + 300u);
}

TEST(LoggingTest, CounterContinuesAfterFilesFoundAtStart) {
    std::filesystem::path root;
    {
        LogCapture first(logging::trace);
        QX_LOG(logging::error) << "run one";
        // Keep the folder for the second run.
        root = first.root().string() + "-kept";
        std::filesystem::rename(first.root(), root);
    }
    std::ostringstream console;
    auto* previous = std::clog.rdbuf(console.rdbuf());
    ASSERT_TRUE(logging::setupLogging(LogCapture::kProgram, root));
    QX_LOG(logging::error) << "run two";
    logging::shutdownLogging();
    std::clog.rdbuf(previous);
    const auto files =
        logFiles(root / "Tessaro Labs" / "Corvane" / (std::string(LogCapture::kProgram) + "Log"));
    std::filesystem::remove_all(root);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[1].substr(files[1].size() - 9), "00001.log");
}

// Another process may open the name this one opens, at its first record or at a rotation,
// when both scanned the folder before either wrote (a simulator started beside the server, a
// second user's server, one that found the first one's guard): the lines already in the file
// stay, and this one's follow them.
TEST(LoggingTest, AFileAnotherProcessOpenedFirstKeepsItsLines) {
    const std::string other = "another process's line\n";
    for (const int counter : {0, 1}) {  // the first file; the one the rotation opens
        SCOPED_TRACE(counter);
        LogCapture log(logging::trace);
        ASSERT_TRUE(log.ok());
        const std::string date = today();
        const auto file = log.logFolder() / (std::string(LogCapture::kProgram) + "_" + date +
                                             "_0000" + std::to_string(counter) + ".log");
        std::ofstream(file) << other;
        const std::string payload(200, 'x');
        const int lines = counter == 0 ? 1 : 700;  // 700: about 140 KiB, one rotation
        for (int i = 0; i < lines; ++i) {
            QX_LOG(logging::info) << payload;
        }
        if (today() != date) {
            GTEST_SKIP() << "the date changed meanwhile";
        }
        const std::string text = readFile(file);
        ASSERT_EQ(text.rfind(other, 0), 0u) << text.substr(0, 200);
        EXPECT_NE(text.find(payload, other.size()), std::string::npos);
    }
}

TEST(LoggingTest, LogFolderFallsBackToTheStartDirectory) {
    LogCapture scratch(logging::warning);  // only for a private temporary folder
    // A regular file where the folder should be makes creating it fail.
    const std::filesystem::path blocked = scratch.root() / "blocked";
    std::ofstream(blocked) << "not a folder";
    const std::string program = "veRodoveFallback" + std::to_string(::getpid());
    const auto folder = logging::getLogFolder(program, blocked);
    const auto expected = platform::initialWorkingDirectory() / (program + "Log");
    EXPECT_EQ(folder, expected);
    EXPECT_TRUE(std::filesystem::is_empty(expected)) << "the file that showed it takes files";
    std::filesystem::remove_all(expected);
}

TEST(LoggingTest, DefaultLogFolderLiesUnderTheTemporaryFolder) {
    LogCapture scratch(logging::warning);
    const char* saved = std::getenv("TMPDIR");
    const std::string previous = saved == nullptr ? "" : saved;
    ::setenv("TMPDIR", scratch.root().c_str(), 1);
    // A file of the probe's name with something in it is not the probe's: it stays as it is.
    const auto expected = scratch.root() / "Tessaro Labs" / "Corvane" / "veRodoveLog";
    std::filesystem::create_directories(expected);
    std::ofstream(expected / "veRodoveLog.log") << "kept";
    const auto folder = logging::getLogFolder("veRodove", {});
    if (saved == nullptr) {
        ::unsetenv("TMPDIR");
    } else {
        ::setenv("TMPDIR", previous.c_str(), 1);
    }
    EXPECT_EQ(folder, expected);
    EXPECT_EQ(readFile(folder / "veRodoveLog.log"), "kept");
}

TEST(LoggingTest, SeverityNames) {
    std::ostringstream out;
    out << logging::trace << ' ' << logging::info << ' ' << logging::debug << ' '
        << logging::warning << ' ' << logging::error << ' ' << logging::fatal << ' '
        << logging::status << ' ' << static_cast<logging::severity_level>(7);
    EXPECT_EQ(out.str(), "trace info debug warning error fatal status 7");
}

}  // namespace
}  // namespace trlab
