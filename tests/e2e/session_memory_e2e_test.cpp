// One memory budget for all sessions together: clients that hold unfinished large requests
// and subscribers of a fast stream that never read, side by side, used to take the server's
// memory without bound (each within its own session's limit). With a small budget set for
// the test they stay within it: the streams of the silent subscribers are dropped, large
// requests beyond the budget are answered with an error, and a client that started before
// them keeps getting its stream and its answers. Once they have left, the budget is free again.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "demod_stream_client.h"
#include "simulator_server_fixture.h"

namespace trlab::e2e {
namespace {

constexpr const char* kSample = "/dev4410/demods/0/sample";
constexpr long kBudgetMiB = 128;
constexpr std::uint32_t kLargeRequest = 8u << 20;

long residentKiB(pid_t pid) {
    const std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
    const auto at = status.find("VmRSS:");
    return at == std::string::npos ? 0 : std::stol(status.substr(at + 6));
}

// The most the server reported its sessions to hold when it refused something ("N of M MiB").
long largestReportedUseMiB(const std::string& log) {
    static const std::regex report("used up \\(([0-9]+) of ([0-9]+) MiB");
    long most = -1;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), report);
         it != std::sregex_iterator(); ++it) {
        most = std::max(most, std::stol((*it)[1]));
    }
    return most;
}

class SessionMemoryE2E : public SimulatorServerE2E {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(startSimulator({"--serial", "4410"}));
        ProcessOptions options;
        options.environment.push_back("VERODOVE_SESSION_MEMORY=" + std::to_string(kBudgetMiB));
        // Freed blocks go back to the system, not into the address sanitizer's quarantine.
        const char* inherited = std::getenv("ASAN_OPTIONS");
        options.environment.push_back(
            std::string("ASAN_OPTIONS=") +
            (inherited != nullptr ? std::string(inherited) + ":" : "") +
            "quarantine_size_mb=1:allocator_release_to_os_interval_ms=100");
        port_ = freePort();
        server_ = std::make_unique<Process>(
            VERODOVE_SERVER_PATH, std::vector<std::string>{"--port", std::to_string(port_)},
            folder_, "server", options);
        ASSERT_NO_FATAL_FAILURE(connectClient());
        ASSERT_TRUE(demodulatorsAnswer("4410")) << server_->log();
    }
    void TearDown() override {
        stopReading_ = true;
        if (readerThread_.joinable()) {
            readerThread_.join();
        }
        for (int s : attackers_) {
            ::close(s);
        }
        if (good_ >= 0) {
            ::close(good_);
        }
        SimulatorServerE2E::TearDown();
    }

    int binaryClient(int receiveBuffer = 0) {
        const int s = connectWhenListening(port_, *server_, receiveBuffer);
        if (s < 0) {
            return s;
        }
        std::string text;
        if (!readUntil(s, "\r\n", text) || text.rfind("Connection refused", 0) == 0) {
            ::close(s);
            return -1;
        }
        sendText(s, "proto bin\n");
        std::string hello;
        EXPECT_TRUE(readBytes(s, 18, hello));
        return s;
    }

    // The well-behaved client reads its stream all the time on a thread of its own; its
    // answers are collected beside the samples.
    void startGoodClient() {
        good_ = binaryClient();
        ASSERT_GE(good_, 0);
        sendText(good_, binaryRequest(8, 1,
                                      pathArgument("/dev4410/demods/0/rate") +
                                          bytes<double>(210e6 / (32 * 64))));
        sendText(good_, binaryRequest(11, 2, pathArgument(kSample)));
        readerThread_ = std::thread([this]() {
            BinarySampleReader reader(good_);
            while (!stopReading_) {
                std::vector<QXDemodSample> samples;
                reader.read(samples, std::chrono::milliseconds(5));
                samples_ += samples.size();
                std::lock_guard<std::mutex> hold(othersLock_);
                others_.insert(others_.end(), reader.others.begin(), reader.others.end());
                reader.others.clear();
            }
        });
    }
    // Whether the good client got the message of `type` with `reference`.
    bool goodGot(std::uint16_t type, std::uint16_t reference) {
        std::lock_guard<std::mutex> hold(othersLock_);
        return std::any_of(others_.begin(), others_.end(), [&](const std::string& m) {
            return le<std::uint16_t>(m, 0) == type && le<std::uint16_t>(m, 8) == reference;
        });
    }
    bool streamGoesOn() {
        const std::size_t before = samples_;
        return waitFor([&]() { return samples_ > before + 1000; }, std::chrono::seconds(30));
    }

    int good_ = -1;
    std::vector<int> attackers_;
    std::thread readerThread_;
    std::atomic<bool> stopReading_{false};
    std::atomic<std::size_t> samples_{0};
    std::mutex othersLock_;
    std::vector<std::string> others_;
};

TEST_F(SessionMemoryE2E, SilentSubscribersAndUnfinishedLargeRequestsStayWithinTheBudget) {
    ASSERT_NO_FATAL_FAILURE(startGoodClient());
    ASSERT_TRUE(streamGoesOn()) << server_->log();
    const pid_t pid = server_->pid();
    const long before = residentKiB(pid);
    int turnedAway = 0;

    // Subscribers that never read (their receive buffers are small): each takes its whole
    // write buffer as soon as the stream reaches it.
    const auto silentSubscribers = [&](int count) {
        for (int i = 0; i < count; ++i) {
            const int s = binaryClient(4096);
            if (s < 0) {
                ++turnedAway;
                continue;
            }
            attackers_.push_back(s);
            sendText(s, binaryRequest(11, 1, pathArgument(kSample)));
        }
    };
    silentSubscribers(3);
    ASSERT_TRUE(waitFor([&]() { return residentKiB(pid) > before + 3 * 16 * 1024; }))
        << residentKiB(pid) << " KiB, " << before << " KiB before";

    // Clients that send most of an 8 MiB request and stop, one after the other: those the
    // budget holds, then refused requests, then refused connections.
    const std::string header = bytes<std::uint16_t>(9) + std::string(2, '\0') +
                               bytes<std::uint32_t>(kLargeRequest) + bytes<std::uint16_t>(0x5151) +
                               std::string(2, '\0');
    const std::string body(kLargeRequest - 12 - 256 * 1024, 'x');
    int refused = 0;
    int held = 0;
    for (int i = 0; i < 40; ++i) {
        const int s = binaryClient();
        if (s < 0) {
            ++turnedAway;
            continue;
        }
        attackers_.push_back(s);
        sendText(s, header + body);
        std::string reply;
        if (readBytes(s, 14, reply, std::chrono::milliseconds(500))) {
            EXPECT_EQ(le<std::uint16_t>(reply, 0), 16);
            EXPECT_EQ(le<std::uint16_t>(reply, 8), 0x5151);
            EXPECT_EQ(le<std::uint16_t>(reply, 12), 0x8002);
            ++refused;
        } else {
            ++held;
        }
    }
    // More silent subscribers: without a budget they would take 20 MiB each.
    silentSubscribers(10);
    long peak = residentKiB(pid);
    for (auto until = Clock::now() + std::chrono::seconds(3); Clock::now() < until;) {
        peak = std::max(peak, residentKiB(pid));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    EXPECT_GE(turnedAway, 1) << held << " held, " << refused << " refused";
    EXPECT_LE(held, static_cast<int>(kBudgetMiB * 1024 * 1024 / kLargeRequest));
    const std::string log = server_->log();
    EXPECT_NE(log.find("turned away: the memory for client sessions is used up"),
              std::string::npos);
    const long reported = largestReportedUseMiB(log);
    EXPECT_GT(reported, 0) << log;
    // Past the limit only by what may not be refused: the sessions' bases and answers.
    EXPECT_LE(reported, kBudgetMiB + 16) << log;
    // Without the budget: 3 + 10 silent subscribers at 20 MiB and 40 requests at 8 MiB.
    EXPECT_LT(peak - before, 2 * kBudgetMiB * 1024)
        << "resident " << before << " KiB before, " << peak << " KiB at the peak";

    // The client that reads keeps its stream and gets its answers.
    ASSERT_TRUE(streamGoesOn()) << server_->log();
    sendText(good_, binaryRequest(4, 0x4444, pathArgument("/qx/about/revision")));
    sendText(
        good_,
        binaryRequest(7, 0x4545, pathArgument("/dev4410/demods/1/order") + bytes<std::int32_t>(2)));
    EXPECT_TRUE(waitFor([&]() { return goodGot(15, 0x4444) && goodGot(15, 0x4545); }))
        << server_->log();

    // Its own large request is refused while the others hold the budget, with the error
    // answer; once they have left, the budget is free again and the request is carried out.
    const std::string bigSet =
        binaryRequest(9, 0x4646,
                      pathArgument("/nothing/here") + bytes<std::uint32_t>(4u << 20) +
                          std::string(4u << 20, 'y'));
    sendText(good_, bigSet);
    ASSERT_TRUE(waitFor([&]() { return goodGot(10, 0x4646) || goodGot(16, 0x4646); }))
        << server_->log();
    {
        std::lock_guard<std::mutex> hold(othersLock_);
        const auto answer = std::find_if(others_.begin(), others_.end(), [](const std::string& m) {
            return le<std::uint16_t>(m, 8) == 0x4646;
        });
        ASSERT_NE(answer, others_.end());
        ASSERT_EQ(answer->size(), 14u);
        EXPECT_EQ(le<std::uint16_t>(*answer, 0), 16);
        EXPECT_EQ(le<std::uint16_t>(*answer, 12), 0x8002);
    }
    EXPECT_NE(server_->log().find("refused: the memory for client sessions is used up"),
              std::string::npos);
    for (int s : attackers_) {
        ::close(s);
    }
    attackers_.clear();
    bool carriedOut = false;
    for (int attempt = 0; attempt < 20 && !carriedOut; ++attempt) {
        {
            std::lock_guard<std::mutex> hold(othersLock_);
            others_.clear();
        }
        sendText(good_, bigSet);
        ASSERT_TRUE(waitFor([&]() { return goodGot(10, 0x4646) || goodGot(16, 0x4646); },
                            std::chrono::seconds(10)))
            << server_->log();
        carriedOut = goodGot(10, 0x4646);
        if (!carriedOut) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    }
    EXPECT_TRUE(carriedOut) << server_->log();
    EXPECT_TRUE(streamGoesOn());
    EXPECT_TRUE(server_->running());
}

}  // namespace
}  // namespace trlab::e2e
