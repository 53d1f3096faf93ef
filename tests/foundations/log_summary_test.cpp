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

// The first kBurst events of a window are logged at once, each as itself; what follows within
// the window, from any number of sessions, becomes one line with the sums and the latest text,
// written with the first event after the window. That line opens the next window, in which the
// next events are again written as themselves until the burst is full. Each kind keeps its own
// counts and severity.
TEST_F(LogSummaryTest, ABurstIsWrittenAsItComesAndWhatFollowsIsSummed) {
    std::vector<Line> burst;
    for (int i = 0; i < 300; ++i) {
        summary_.note(LogSummaryKind::RequestFailed, i % 100, 1, "bad request " + std::to_string(i),
                      start_ + milliseconds(10 * i));
        if (i < LogSummary::kBurst) {
            burst.emplace_back(logging::error, "bad request " + std::to_string(i));
        }
    }
    EXPECT_EQ(take(), burst);
    // Another kind is not held back by the burst.
    summary_.note(LogSummaryKind::StreamDataLost, 7, 4, "lost 4", start_ + milliseconds(100));
    EXPECT_EQ(take(), (std::vector<Line>{{logging::warning, "lost 4"}}));

    summary_.note(LogSummaryKind::RequestFailed, 5, 1, "bad request last",
                  start_ + LogSummary::kInterval);
    EXPECT_EQ(take(), (std::vector<Line>{{logging::error,
                                          "Client requests failed 295 times by 100 sessions in "
                                          "the last 10 s; the latest: bad request last"}}));
    // The summed line took the first place of the window it opened.
    std::vector<Line> next;
    for (int i = 1; i <= LogSummary::kBurst; ++i) {
        summary_.note(LogSummaryKind::RequestFailed, 1, 1, "next " + std::to_string(i),
                      start_ + LogSummary::kInterval + milliseconds(i));
        if (i < LogSummary::kBurst) {
            next.emplace_back(logging::error, "next " + std::to_string(i));
        }
    }
    EXPECT_EQ(take(), next);

    // Amounts and sessions are those of the events past the burst.
    for (int i = 1; i < LogSummary::kBurst; ++i) {
        summary_.note(LogSummaryKind::StreamDataLost, 7, 1, "lost 1", start_ + milliseconds(200));
    }
    take();
    summary_.note(LogSummaryKind::StreamDataLost, 7, 2, "lost 2", start_ + milliseconds(300));
    summary_.note(LogSummaryKind::StreamDataLost, 8, 3, "lost 3", start_ + milliseconds(10100));
    EXPECT_EQ(take(), (std::vector<Line>{{logging::warning,
                                          "Clients lost stream data 2 times (5 stream blocks) by "
                                          "2 sessions in the last 10 s; the latest: lost 3"}}));
}

// A sum that is due is written by flush, without a new event; not before it is due, and a
// kind with nothing waiting writes nothing. After a quiet window the next event is logged at
// once as itself again.
TEST_F(LogSummaryTest, FlushWritesADueSumAndAQuietIntervalStartsAfresh) {
    for (int i = 0; i < LogSummary::kBurst + 2; ++i) {
        summary_.note(LogSummaryKind::ConnectionRefusedForMemory, LogSummary::kNoSession, 1,
                      "refused " + std::to_string(i), start_ + milliseconds(i));
    }
    EXPECT_EQ(take().size(), static_cast<std::size_t>(LogSummary::kBurst));
    summary_.flush(start_ + LogSummary::kInterval - milliseconds(1));
    EXPECT_TRUE(take().empty()) << "not due yet";

    summary_.flush(start_ + std::chrono::seconds(12));
    EXPECT_EQ(take(), (std::vector<Line>{{logging::warning,
                                          "New clients were turned away for want of session "
                                          "memory 2 times in the last 12 s; the latest: refused " +
                                              std::to_string(LogSummary::kBurst + 1)}}));
    summary_.flush(start_ + std::chrono::seconds(60));
    EXPECT_TRUE(take().empty()) << "nothing waits";

    summary_.note(LogSummaryKind::ConnectionRefusedForMemory, LogSummary::kNoSession, 1, "later",
                  start_ + std::chrono::seconds(63));
    EXPECT_EQ(take(), (std::vector<Line>{{logging::warning, "later"}}));
}

// Whatever the rate, a kind writes at most 20 lines in any 20 s (19 here: kBurst lines in each
// of the three windows such a span touches, and the last line at the stop), and events that
// come no faster than the burst allows are each written as themselves; no event goes uncounted.
TEST_F(LogSummaryTest, AKindWritesAtMost20LinesInAny20SecondsAtAnyRate) {
    struct Case {
        milliseconds period;
        bool eachAtOnce;  // every event is written as itself when it is noted
    };
    const Case cases[] = {
        {milliseconds(1), false},   {milliseconds(300), false}, {milliseconds(1500), false},
        {milliseconds(1700), true}, {milliseconds(2000), true}, {milliseconds(9900), true},
    };
    const std::string lead = "Sessions failed ";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.period.count());
        summary_.clear();
        take();
        Clock::time_point now = start_;
        std::vector<Clock::time_point> lineTimes;
        long long written = 0;
        long long events = 0;
        bool eachAtOnce = true;
        // The lines of this step; whether the event noted in it, if any, was written itself.
        const auto collect = [&] {
            bool itself = false;
            for (const Line& line : take()) {
                lineTimes.push_back(now);
                if (line.second.rfind(lead, 0) == 0) {
                    written += std::atoll(line.second.c_str() + lead.size());
                } else {
                    ++written;
                    itself = true;
                }
            }
            return itself;
        };
        const Clock::time_point end = start_ + std::chrono::seconds(120);
        Clock::time_point nextEvent = start_;
        for (; now < end; now += milliseconds(1)) {
            const bool noted = now >= nextEvent;
            if (noted) {
                summary_.note(LogSummaryKind::SessionFailed, 1, 1, "failed", now);
                ++events;
                nextEvent += c.period;
            }
            if ((now - start_) % milliseconds(50) == milliseconds(0)) {
                summary_.flush(now);  // as the housekeeping does
            }
            if (!collect() && noted) {
                eachAtOnce = false;
            }
        }
        summary_.finish(now);
        collect();
        EXPECT_EQ(written, events);
        EXPECT_EQ(eachAtOnce, c.eachAtOnce);
        for (std::size_t i = 0; i < lineTimes.size(); ++i) {
            const auto within = std::lower_bound(lineTimes.begin() + i, lineTimes.end(),
                                                 lineTimes[i] + std::chrono::seconds(20));
            ASSERT_LE(within - (lineTimes.begin() + i), 20) << "from line " << i;
        }
    }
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
    ASSERT_EQ(take().size(), static_cast<std::size_t>(LogSummary::kBurst)) << "the burst, at once";
    summary_.flush(start_ + LogSummary::kInterval);
    const int summed = kThreads * kEach - LogSummary::kBurst;
    const std::string expected = "Clients lost stream data " + std::to_string(summed) + " times (" +
                                 std::to_string(3 * summed) + " stream blocks) by " +
                                 std::to_string(kThreads * 50) +
                                 " sessions in the last 10 s; the latest: lost";
    EXPECT_EQ(take(), (std::vector<Line>{{logging::warning, expected}}));
}

// What one line keeps is bounded however many sessions take part and however long a text is;
// an event written as itself is written whole.
TEST_F(LogSummaryTest, SessionsAndTextsKeptAreBounded) {
    const std::string longText(2 * LogSummary::kMostExampleBytes, 'x');
    const int sessions = static_cast<int>(LogSummary::kMostSessions) + LogSummary::kBurst + 10;
    for (int i = 0; i <= sessions; ++i) {
        summary_.note(LogSummaryKind::RequestFailed, i, 1, longText, start_);
    }
    const auto burst = take();
    ASSERT_EQ(burst.size(), static_cast<std::size_t>(LogSummary::kBurst));
    EXPECT_EQ(burst.back().second, longText);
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
// line (a single event as itself), and what is noted after it is written at once: refused
// writes past the burst and a stop a second later leave all of them in the log.
TEST_F(LogSummaryTest, FinishWritesEveryCountStillWaitingAndLaterEventsAtOnce) {
    for (int i = 1; i <= LogSummary::kBurst + 3; ++i) {
        summary_.note(LogSummaryKind::RequestFailed, 7, 1, "refused " + std::to_string(i),
                      start_ + milliseconds(10 * i));
    }
    for (int i = 1; i <= LogSummary::kBurst + 1; ++i) {
        summary_.note(LogSummaryKind::ThrottledSessionCreated, LogSummary::kNoSession, 1,
                      "made " + std::to_string(i), start_ + milliseconds(i));
    }
    EXPECT_EQ(take().size(), static_cast<std::size_t>(2 * LogSummary::kBurst));
    summary_.flush(start_ + milliseconds(900));
    EXPECT_TRUE(take().empty()) << "not due yet";

    summary_.finish(start_ + milliseconds(900));
    EXPECT_EQ(take(), (std::vector<Line>{
                          {logging::error,
                           "Client requests failed 3 times by 1 session in the "
                           "last 1 s; the latest: refused " +
                               std::to_string(LogSummary::kBurst + 3)},
                          {logging::status, "made " + std::to_string(LogSummary::kBurst + 1)}}));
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

// What a thread notes while an instrument's bring-up lives on it is counted for that instrument
// apart, site by site and kind by kind: twelve instruments brought up at once, each on its own
// thread, write each of their lines whole where the site's burst would have kept three
// instruments' alone, and the site's own burst stays for the lines noted outside a bring-up. An
// instrument that repeats itself past its burst is summed alone, its line naming it.
TEST_F(LogSummaryTest, EachInstrumentsBringUpIsCountedApart) {
    LogSummary::Site site(LogSummaryKind::ImpedanceCalibration);
    const auto path = [](int instrument, const char* kind) {
        return std::string("No ") + kind + " impedance calibration data found in /cal/" + kind +
               "_DEV" + std::to_string(instrument) + ".cal";
    };
    std::vector<std::thread> loops;
    for (int instrument = 1; instrument <= 12; ++instrument) {
        loops.emplace_back([&, instrument] {
            LogSummary::InstrumentBringUp bringingUp("DEV" + std::to_string(instrument));
            for (const char* kind : {"internal", "user"}) {
                summary_.note(site, instrument, 1, path(instrument, kind), start_);
            }
        });
    }
    for (auto& loop : loops) {
        loop.join();
    }
    std::vector<std::string> written;
    for (const Line& line : take()) {
        EXPECT_EQ(line.first, logging::status);
        written.push_back(line.second);
    }
    std::sort(written.begin(), written.end());
    std::vector<std::string> expected;
    for (int instrument = 1; instrument <= 12; ++instrument) {
        for (const char* kind : {"internal", "user"}) {
            expected.push_back(path(instrument, kind));
        }
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(written, expected);

    // Outside a bring-up the site's burst is whole.
    for (int i = 0; i < LogSummary::kBurst + 2; ++i) {
        summary_.note(site, LogSummary::kNoSession, 1, "Loaded calibration data.", start_);
    }
    EXPECT_EQ(take().size(), static_cast<std::size_t>(LogSummary::kBurst));

    // One instrument past its burst: its sum comes when due, or at the end of the run.
    {
        LogSummary::InstrumentBringUp bringingUp("DEV7");
        for (int i = 0; i < LogSummary::kBurst + 1; ++i) {
            summary_.note(LogSummaryKind::ImpedanceCalibration, 7, 1,
                          "FlashState switching " + std::to_string(i), start_);
        }
        summary_.note(LogSummaryKind::ImpedanceCalibration, 7, 1, "FlashState switching last",
                      start_ + milliseconds(10));
    }
    EXPECT_EQ(take().size(), static_cast<std::size_t>(LogSummary::kBurst));
    summary_.flush(start_ + LogSummary::kInterval);
    EXPECT_EQ(take(),
              (std::vector<Line>{
                  {logging::status,
                   "Impedance calibration data was received, loaded or saved 2 times in the "
                   "last 10 s; the latest: Loaded calibration data."},
                  {logging::status,
                   "DEV7: Impedance calibration data was received, loaded or saved 2 times by 1 "
                   "instrument in the last 10 s; the latest: FlashState switching last"}}));
    {
        LogSummary::InstrumentBringUp bringingUp("DEV7");
        for (int i = 0; i < LogSummary::kBurst + 1; ++i) {
            summary_.note(LogSummaryKind::ImpedanceCalibration, 7, 1, "again",
                          start_ + LogSummary::kInterval + milliseconds(1));
        }
    }
    EXPECT_EQ(take().size(), static_cast<std::size_t>(LogSummary::kBurst - 1));
    summary_.finish(start_ + LogSummary::kInterval + milliseconds(2));
    EXPECT_EQ(take(), (std::vector<Line>{{logging::status,
                                          "DEV7: Impedance calibration data was received, "
                                          "loaded or saved 2 times by 1 instrument in the last "
                                          "1 s; the latest: again"}}));
}

// At most kMostInstruments instruments are counted apart at once: one more, while all of them
// are within their windows, counts with the lines outside a bring-up; once their windows have
// passed with nothing waiting, they are forgotten and the next instrument counts apart again.
TEST_F(LogSummaryTest, InstrumentsCountedApartAreBounded) {
    const auto noteFor = [this](int instrument, Clock::time_point at) {
        LogSummary::InstrumentBringUp bringingUp("DEV" + std::to_string(instrument));
        summary_.note(LogSummaryKind::DeviceRequestFailed, instrument, 1,
                      "DEV" + std::to_string(instrument) + ": failed", at);
    };
    for (int i = 0; i < LogSummary::kBurst; ++i) {
        summary_.note(LogSummaryKind::DeviceRequestFailed, LogSummary::kNoSession, 1, "outside",
                      start_);
    }
    const int most = static_cast<int>(LogSummary::kMostInstruments);
    for (int instrument = 1; instrument <= most; ++instrument) {
        noteFor(instrument, start_ + milliseconds(1));
    }
    EXPECT_EQ(take().size(), static_cast<std::size_t>(LogSummary::kBurst + most));
    noteFor(most + 1, start_ + milliseconds(2));
    EXPECT_TRUE(take().empty()) << "counted with the kind's burst, which is full";

    noteFor(most + 2, start_ + LogSummary::kInterval + milliseconds(1));
    EXPECT_EQ(take(), (std::vector<Line>{{logging::error, "DEV" + std::to_string(most + 2) +
                                                              ": failed"}}));
}

// A text composed as for QX_LOG is counted in the process's summary at its own site: each
// use repeated is summed past its burst, and one use does not hide another of the same kind.
TEST(LogSummaryRecordTest, EachUseIsSummedApartFromTheOthersOfItsKind) {
    ProcessLogSummary().clear();
    std::vector<Line> seen;
    const auto previous =
        logging::setLogObserver([&seen](logging::severity_level severity, const std::string& text) {
            seen.emplace_back(severity, text);
        });
    const int uses = LogSummary::kBurst + 2;
    for (int order = 0; order < uses; ++order) {
        QX_LOG_SUMMED(LogSummaryKind::ModuleSettingRefused, 4410)
            << "order " << order << ", using " << 2.5;
    }
    QX_LOG_SUMMED(LogSummaryKind::ModuleSettingRefused) << "another place";
    ProcessLogSummary().flush(LogSummary::Clock::now() + LogSummary::kInterval);
    logging::setLogObserver(previous);
    ProcessLogSummary().clear();
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(LogSummary::kBurst + 2));
    EXPECT_EQ(seen[0], (Line{logging::warning, "order 0, using 2.5"}));
    EXPECT_EQ(seen[LogSummary::kBurst], (Line{logging::warning, "another place"}));
    // The seconds it names are those that passed meanwhile.
    const std::string& sum = seen.back().second;
    EXPECT_EQ(sum.rfind("Server modules could not take settings as given 2 times by 1 instrument "
                        "in the last ",
                        0),
              0u)
        << sum;
    const std::string latest = "; the latest: order " + std::to_string(uses - 1) + ", using 2.5";
    EXPECT_EQ(sum.substr(sum.size() - std::min(sum.size(), latest.size())), latest) << sum;
}

}  // namespace
}  // namespace trlab
