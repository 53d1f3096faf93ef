#include "foundations/log_summary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace trlab {
namespace {

using Clock = LogSummary::Clock;
using std::chrono::milliseconds;
using Line = std::pair<logging::severity_level, std::string>;

class LogSummaryTest : public ::testing::Test {
  protected:
    std::vector<Line> take() {
        std::lock_guard<std::mutex> hold(lock_);
        return std::exchange(lines_, {});
    }

    const Clock::time_point start_ = Clock::time_point{} + std::chrono::hours(1);
    std::mutex lock_;
    std::vector<Line> lines_;
    LogSummary summary_{[this](logging::severity_level severity, std::string_view text) {
        std::lock_guard<std::mutex> hold(lock_);
        lines_.emplace_back(severity, std::string(text));
    }};
};

// The first event is logged at once as itself; what follows within the interval, from any
// number of sessions, becomes one line with the sums and the latest text, written with the
// first event after the interval. Each kind keeps its own counts and severity.
TEST_F(LogSummaryTest, ManySessionsInOneIntervalGiveOneSummedLine) {
    summary_.note(LogSummaryKind::RequestFailed, 3, 1, "bad request 0", start_);
    EXPECT_EQ(take(), (std::vector<Line>{{logging::error, "bad request 0"}}));

    for (int i = 1; i <= 300; ++i) {
        summary_.note(LogSummaryKind::RequestFailed, i % 100, 1, "bad request " + std::to_string(i),
                      start_ + milliseconds(10 * i));
    }
    // Another kind is not held back by the burst.
    summary_.note(LogSummaryKind::StreamDataLost, 7, 4, "lost 4", start_ + milliseconds(100));
    EXPECT_EQ(take(), (std::vector<Line>{{logging::warning, "lost 4"}}));

    summary_.note(LogSummaryKind::RequestFailed, 5, 1, "bad request last",
                  start_ + LogSummary::kInterval);
    EXPECT_EQ(take(), (std::vector<Line>{{logging::error,
                                          "Client requests failed 301 times by 100 sessions in "
                                          "the last 5 s; the latest: bad request last"}}));

    summary_.note(LogSummaryKind::StreamDataLost, 7, 2, "lost 2", start_ + milliseconds(200));
    summary_.note(LogSummaryKind::StreamDataLost, 8, 3, "lost 3", start_ + milliseconds(5100));
    EXPECT_EQ(take(), (std::vector<Line>{{logging::warning,
                                          "Clients lost stream data 2 times (5 stream blocks) by "
                                          "2 sessions in the last 5 s; the latest: lost 3"}}));
}

// A sum that is due is written by flush, without a new event; not before it is due, and a
// kind with nothing waiting writes nothing. After a quiet interval the next event is logged
// at once as itself again.
TEST_F(LogSummaryTest, FlushWritesADueSumAndAQuietIntervalStartsAfresh) {
    summary_.note(LogSummaryKind::ConnectionRefusedForMemory, LogSummary::kNoSession, 1, "first",
                  start_);
    summary_.note(LogSummaryKind::ConnectionRefusedForMemory, LogSummary::kNoSession, 1, "second",
                  start_ + milliseconds(1));
    summary_.note(LogSummaryKind::ConnectionRefusedForMemory, LogSummary::kNoSession, 1, "third",
                  start_ + milliseconds(2));
    take();
    summary_.flush(start_ + LogSummary::kInterval - milliseconds(1));
    EXPECT_TRUE(take().empty()) << "not due yet";

    summary_.flush(start_ + std::chrono::seconds(7));
    EXPECT_EQ(take(),
              (std::vector<Line>{{logging::warning,
                                  "New clients were turned away for want of session memory 2 "
                                  "times in the last 7 s; the latest: third"}}));
    summary_.flush(start_ + std::chrono::seconds(60));
    EXPECT_TRUE(take().empty()) << "nothing waits";

    summary_.note(LogSummaryKind::ConnectionRefusedForMemory, LogSummary::kNoSession, 1, "later",
                  start_ + std::chrono::seconds(13));
    EXPECT_EQ(take(), (std::vector<Line>{{logging::warning, "later"}}));
}

// Events noted from many threads at once are all counted, and their sessions each once.
TEST_F(LogSummaryTest, CountsAreExactAcrossThreads) {
    constexpr int kThreads = 8;
    constexpr int kEach = 5000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < kEach; ++i) {
                summary_.note(LogSummaryKind::StreamDataLost, t * 100 + i % 50, 3, "lost", start_);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    ASSERT_EQ(take().size(), 1u) << "the first event, at once";
    summary_.flush(start_ + LogSummary::kInterval);
    const std::string expected =
        "Clients lost stream data " + std::to_string(kThreads * kEach - 1) + " times (" +
        std::to_string(3 * (kThreads * kEach - 1)) + " stream blocks) by " +
        std::to_string(kThreads * 50) + " sessions in the last 5 s; the latest: lost";
    EXPECT_EQ(take(), (std::vector<Line>{{logging::warning, expected}}));
}

// What one line keeps is bounded however many sessions take part and however long a text is.
TEST_F(LogSummaryTest, SessionsAndTextsKeptAreBounded) {
    const std::string longText(2 * LogSummary::kMostExampleBytes, 'x');
    const int sessions = static_cast<int>(LogSummary::kMostSessions) + 10;
    for (int i = 0; i <= sessions; ++i) {
        summary_.note(LogSummaryKind::RequestFailed, i, 1, longText, start_);
    }
    take();
    summary_.flush(start_ + LogSummary::kInterval);
    const auto lines = take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].second.find("by " + std::to_string(LogSummary::kMostSessions) +
                                   " or more sessions"),
              std::string::npos)
        << lines[0].second;
    const std::string tail = "; the latest: " + std::string(LogSummary::kMostExampleBytes, 'x');
    ASSERT_GE(lines[0].second.size(), tail.size());
    EXPECT_EQ(lines[0].second.substr(lines[0].second.size() - tail.size()), tail);
}

// A thread that holds a lock others wait for holds the lines that fall due back until it has
// let go: they are written, in order, when its outermost deferral ends, and counted as usual.
TEST_F(LogSummaryTest, LinesThatFallDueUnderADeferralWaitForItsEnd) {
    {
        LogSummary::Deferral outer;
        summary_.note(LogSummaryKind::RequestFailed, 1, 1, "first", start_);
        {
            LogSummary::Deferral inner;
            summary_.note(LogSummaryKind::StreamDataLost, 1, 3, "lost 3", start_);
        }
        EXPECT_TRUE(take().empty()) << "not before the outermost ends";
        summary_.note(LogSummaryKind::RequestFailed, 2, 1, "second", start_ + milliseconds(10));
        summary_.flush(start_ + LogSummary::kInterval);
        EXPECT_TRUE(take().empty());
    }
    EXPECT_EQ(take(), (std::vector<Line>{{logging::error, "first"},
                                         {logging::warning, "lost 3"},
                                         {logging::error, "second"}}));
    // Another thread's lines are not held by this one's deferral.
    LogSummary::Deferral held;
    std::thread([&] {
        summary_.note(LogSummaryKind::WriteRefused, 3, 1, "refused", start_);
    }).join();
    EXPECT_EQ(take(), (std::vector<Line>{{logging::warning, "refused"}}));
}

// At the end of the run every count still waiting is written, due or not, as its kind's last
// line (a single event as itself), and what is noted after it is written at once: four
// refused writes and a stop a second later leave all four in the log.
TEST_F(LogSummaryTest, FinishWritesEveryCountStillWaitingAndLaterEventsAtOnce) {
    for (int i = 1; i <= 4; ++i) {
        summary_.note(LogSummaryKind::RequestFailed, 7, 1, "refused " + std::to_string(i),
                      start_ + milliseconds(10 * i));
    }
    summary_.note(LogSummaryKind::ThrottledSessionCreated, LogSummary::kNoSession, 1, "made 1",
                  start_);
    summary_.note(LogSummaryKind::ThrottledSessionCreated, LogSummary::kNoSession, 1, "made 2",
                  start_ + milliseconds(1));
    EXPECT_EQ(take(),
              (std::vector<Line>{{logging::error, "refused 1"}, {logging::status, "made 1"}}));
    summary_.flush(start_ + milliseconds(900));
    EXPECT_TRUE(take().empty()) << "not due yet";

    summary_.finish(start_ + milliseconds(900));
    EXPECT_EQ(take(), (std::vector<Line>{{logging::error,
                                          "Client requests failed 3 times by 1 session in the "
                                          "last 1 s; the latest: refused 4"},
                                         {logging::status, "made 2"}}));
    summary_.note(LogSummaryKind::RequestFailed, 7, 1, "after", start_ + std::chrono::seconds(2));
    summary_.note(LogSummaryKind::RequestFailed, 7, 1, "after 2", start_ + std::chrono::seconds(2));
    EXPECT_EQ(take(), (std::vector<Line>{{logging::error, "after"}, {logging::error, "after 2"}}));
}

// A finish that comes while other threads note: each event is in the counts it takes or
// written by its own note, never in neither (nor in both).
TEST_F(LogSummaryTest, FinishAmidNotesLosesNoEvent) {
    constexpr int kThreads = 4;
    constexpr int kEach = 20000;
    std::atomic<int> started{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t, &started] {
            started.fetch_add(1);
            for (int i = 0; i < kEach; ++i) {
                summary_.note(LogSummaryKind::SessionFailed, t, 1, "failed", start_);
            }
        });
    }
    while (started.load() < kThreads) {
        std::this_thread::yield();
    }
    summary_.finish(start_);
    for (auto& thread : threads) {
        thread.join();
    }
    long long events = 0;
    for (const Line& line : take()) {
        if (line.second == "failed") {
            ++events;
        } else {
            const std::string lead = "Sessions failed ";
            ASSERT_EQ(line.second.rfind(lead, 0), 0u) << line.second;
            events += std::atoll(line.second.c_str() + lead.size());
        }
    }
    EXPECT_EQ(events, static_cast<long long>(kThreads) * kEach);
}

// A text composed as for QX_LOG is counted in the process's summary at its own site: each
// use repeated is summed, and one use does not hide another of the same kind.
TEST(LogSummaryRecordTest, EachUseIsSummedApartFromTheOthersOfItsKind) {
    ProcessLogSummary().clear();
    std::vector<Line> seen;
    const auto previous =
        logging::setLogObserver([&seen](logging::severity_level severity, const std::string& text) {
            seen.emplace_back(severity, text);
        });
    for (int order = 9; order <= 11; ++order) {
        QX_LOG_SUMMED(LogSummaryKind::ModuleSettingRefused, 4410)
            << "order " << order << ", using " << 2.5;
    }
    QX_LOG_SUMMED(LogSummaryKind::ModuleSettingRefused) << "another place";
    ProcessLogSummary().flush(LogSummary::Clock::now() + LogSummary::kInterval);
    logging::setLogObserver(previous);
    ProcessLogSummary().clear();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], (Line{logging::warning, "order 9, using 2.5"}));
    EXPECT_EQ(seen[1], (Line{logging::warning, "another place"}));
    // The seconds it names are those that passed meanwhile.
    const std::string& sum = seen[2].second;
    EXPECT_EQ(sum.rfind("Server modules could not take settings as given 2 times by 1 instrument "
                        "in the last ",
                        0),
              0u)
        << sum;
    const std::string latest = "; the latest: order 11, using 2.5";
    EXPECT_EQ(sum.substr(sum.size() - std::min(sum.size(), latest.size())), latest) << sum;
}

}  // namespace
}  // namespace trlab
