// What the end-to-end tests of the sessions' memory share: simulated instruments and the server
// started with a memory budget for its sessions, greeted ASCII and binary clients, the server's
// resident memory and its peak, clients that take their data at a pace of their own, and a
// reader that keeps up with a demodulator stream.
//
// Ownership: the fixture closes the sockets in attackers_ at TearDown; NeighbourReads and
//   StreamReader borrow theirs.
// Lifetime: a NeighbourReads or StreamReader must end before its sockets are closed.
// Thread-safety: the fixture belongs to the test's thread; each reader reads on a thread of its
//   own, and its functions may be called from the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "demod_stream_client.h"
#include "simulator_server_fixture.h"

namespace trlab::e2e {

// Sends what the socket takes now, without waiting for a server that does not read.
inline void sendWhatFits(int s, const std::string& text) {
    std::size_t at = 0;
    while (at < text.size()) {
        const ssize_t n =
            ::send(s, text.data() + at, text.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0) {
            return;
        }
        at += static_cast<std::size_t>(n);
    }
}

// The resident memory of `pid`, in KiB: its streams' own buffers, which follow each stream's
// rate and how long the server leaves them undrained, not the sessions' budget, and the rest.
// The server leaves those rings out of its core dumps: its anonymous mappings flagged "dd" in
// smaps, whatever the size of their pages. The sanitizer's shadow memory is flagged so too,
// and also "nh" (never in large pages); it counts in the rest.
struct ResidentKiB {
    long streamBuffers = 0;
    long rest = 0;
};
inline ResidentKiB residentKiB(pid_t pid) {
    const std::string smaps = readFile("/proc/" + std::to_string(pid) + "/smaps");
    long total = 0;
    long rings = 0;
    long rss = 0;
    bool anonymous = false;
    std::size_t at = 0;
    while (at < smaps.size()) {
        std::size_t lineEnd = smaps.find('\n', at);
        if (lineEnd == std::string::npos) {
            lineEnd = smaps.size();
        }
        const std::string line = smaps.substr(at, lineEnd - at);
        at = lineEnd + 1;
        unsigned long from = 0, to = 0, offset = 0, inode = 0;
        char perms[8] = {};
        char device[16] = {};
        int named = 0;
        if (std::sscanf(line.c_str(), "%lx-%lx %7s %lx %15s %lu %n", &from, &to, perms, &offset,
                        device, &inode, &named) == 6) {
            anonymous = inode == 0 && line.find_first_not_of(' ', named) == std::string::npos;
            rss = 0;
        } else if (line.rfind("Rss:", 0) == 0) {
            rss = std::atol(line.c_str() + 4);
            total += rss;
        } else if (line.rfind("VmFlags:", 0) == 0) {
            const std::string flags = line + " ";
            if (anonymous && flags.find(" dd ") != std::string::npos &&
                flags.find(" nh ") == std::string::npos) {
                rings += rss;
            }
        }
    }
    return {rings, total - rings};
}

// The resident memory of `pid` apart from its streams' own buffers, in KiB.
inline long residentApartFromStreamBuffersKiB(pid_t pid) {
    return residentKiB(pid).rest;
}

// The largest resident memory of a process apart from its streams' own buffers, looked at
// every 20 ms on a thread of its own from construction until peak().
class PeakResident {
  public:
    explicit PeakResident(pid_t pid) : pid_(pid), peak_(residentApartFromStreamBuffersKiB(pid)) {
        watcher_ = std::thread([this]() {
            while (!stop_) {
                peak_ = std::max(peak_.load(), residentApartFromStreamBuffersKiB(pid_));
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    ~PeakResident() { peak(); }
    long peak() {
        if (watcher_.joinable()) {
            stop_ = true;
            watcher_.join();
        }
        return peak_;
    }

  private:
    pid_t pid_;
    std::atomic<long> peak_;
    std::atomic<bool> stop_{false};
    std::thread watcher_;
};

// Simulated instruments, the server with `VERODOVE_SESSION_MEMORY` set, and the fixture's
// client.
class SessionMemoryServerE2E : public SimulatorServerE2E {
  protected:
    // Starts the simulator with `simArgs` and the server with a budget of `budgetMiB`; returns
    // once the demodulators of each of `serials` answer.
    void startWithBudget(long budgetMiB, const std::vector<std::string>& simArgs,
                         const std::vector<std::string>& serials) {
        ASSERT_NO_FATAL_FAILURE(startSimulator(simArgs));
        ProcessOptions options;
        options.environment.push_back("VERODOVE_SESSION_MEMORY=" + std::to_string(budgetMiB));
        // Freed blocks go back to the system, not into the address sanitizer's quarantine (nor
        // into each thread's own, which with a thread a session held megabytes).
        const char* inherited = std::getenv("ASAN_OPTIONS");
        options.environment.push_back(std::string("ASAN_OPTIONS=") +
                                      (inherited != nullptr ? std::string(inherited) + ":" : "") +
                                      "quarantine_size_mb=1:thread_local_quarantine_size_kb=16:"
                                      "allocator_release_to_os_interval_ms=100");
        startServer({}, options);
        ASSERT_NO_FATAL_FAILURE(connectClient());
        for (const std::string& serial : serials) {
            ASSERT_TRUE(demodulatorsAnswer(serial)) << server_->log();
        }
    }
    void TearDown() override {
        for (int s : attackers_) {
            ::close(s);
        }
        SimulatorServerE2E::TearDown();
    }

    // A new client, greeted (ASCII); -1 when it was turned away.
    int asciiClient(int receiveBuffer = 0, int segment = 0) {
        int s = -1;
        waitFor([&]() {
            s = loopback::connectLoopback(port_, receiveBuffer, segment);
            return s >= 0 || !server_->running();
        });
        if (s < 0) {
            return s;
        }
        std::string text;
        if (!readUntil(s, "\r\n", text) || text.rfind("Connection refused", 0) == 0) {
            ::close(s);
            return -1;
        }
        return s;
    }
    int binaryClient(int receiveBuffer = 0, int segment = 0) {
        const int s = asciiClient(receiveBuffer, segment);
        if (s < 0) {
            return s;
        }
        sendText(s, "proto bin\n");
        std::string hello;
        EXPECT_TRUE(readBytes(s, 18, hello));
        return s;
    }

    // Whether a new client is greeted and answered.
    bool newClientIsServed() {
        const int late = binaryClient();
        if (late < 0) {
            return false;
        }
        attackers_.push_back(late);
        sendText(late, binaryRequest(4, 0x4343, pathArgument("/qx/about/revision")));
        std::string answer;
        return readBytes(late, 16, answer, std::chrono::seconds(10));
    }

    // Sockets closed at TearDown.
    std::vector<int> attackers_;
};

// How one client takes its data, in steps of `every`.
struct Pace {
    std::size_t perStep = 0;                  // bytes taken every step
    std::size_t first = 0;                    // bytes taken at once before that
    std::chrono::milliseconds burstEvery{0};  // when set: everything there is, this often
    std::chrono::milliseconds every{10};      // the step
};

// Clients that take their data at their paces, on a thread of their own. When the first one
// takes its data in bursts, the samples it gets (of a stream `burstPeriod` ticks apart) are
// checked for gaps.
class NeighbourReads {
  public:
    NeighbourReads(std::vector<int> sockets, std::vector<Pace> paces, std::uint64_t burstPeriod = 0)
        : sockets_(std::move(sockets)),
          paces_(std::move(paces)),
          burstPeriod_(burstPeriod),
          read_(sockets_.size()),
          closed_(sockets_.size()) {
        thread_ = std::thread([this]() { run(); });
    }
    NeighbourReads(const NeighbourReads&) = delete;
    NeighbourReads& operator=(const NeighbourReads&) = delete;
    ~NeighbourReads() { stop(); }

    void stop() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    // The bytes the `i`th client took so far, and whether it found its connection closed.
    std::size_t taken(std::size_t i) const { return read_[i]; }
    bool closed(std::size_t i) const { return closed_[i]; }
    // After stop(): the samples the first one missed (its bursts only), and the longest time
    // between two of its bursts.
    std::uint64_t firstLost() const { return firstLost_; }
    Clock::duration firstLongestGap() const { return firstLongestGap_; }

  private:
    void run() {
        std::vector<char> buffer(1 << 20);
        std::vector<Clock::time_point> nextBurst(sockets_.size(), Clock::now());
        std::vector<Clock::time_point> nextStep(sockets_.size(), Clock::now());
        BinarySampleReader first(sockets_.empty() ? -1 : sockets_[0]);
        std::vector<QXDemodSample> samples;
        std::optional<Clock::time_point> lastBurst;
        while (!stop_) {
            const auto now = Clock::now();
            for (std::size_t i = 0; i < sockets_.size(); ++i) {
                const Pace& pace = paces_[i];
                std::size_t want = 0;
                if (now >= nextStep[i]) {
                    nextStep[i] = now + pace.every;
                    want = pace.perStep;
                }
                if (pace.first > read_[i]) {
                    want = std::max(want, pace.first - read_[i]);
                }
                if (pace.burstEvery.count() > 0 && now >= nextBurst[i]) {
                    nextBurst[i] = now + pace.burstEvery;
                    if (i == 0) {
                        if (lastBurst.has_value()) {
                            firstLongestGap_ = std::max(firstLongestGap_, now - *lastBurst);
                        }
                        lastBurst = now;
                        // Everything there is, with the last sample of the burst before.
                        if (!samples.empty()) {
                            samples.erase(samples.begin(), samples.end() - 1);
                        }
                        first.read(samples, std::chrono::milliseconds(0));
                        firstLost_ += lostSamples(samples, burstPeriod_);
                        continue;
                    }
                    want = std::numeric_limits<std::size_t>::max();
                }
                while (want > 0) {
                    const ssize_t n = ::recv(sockets_[i], buffer.data(),
                                             std::min(want, buffer.size()), MSG_DONTWAIT);
                    if (n <= 0) {
                        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                            closed_[i] = true;
                        }
                        break;
                    }
                    want -= static_cast<std::size_t>(n);
                    read_[i] += static_cast<std::size_t>(n);
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    std::vector<int> sockets_;
    std::vector<Pace> paces_;
    std::uint64_t burstPeriod_;
    std::vector<std::atomic<std::size_t>> read_;  // written by the thread
    std::vector<std::atomic<bool>> closed_;       // written by the thread
    std::uint64_t firstLost_ = 0;                 // the thread's until stop()
    Clock::duration firstLongestGap_{0};          // the thread's until stop()
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A client that subscribes to a demodulator stream (`path`, samples `period` ticks apart) and
// reads it all the time on a thread of its own, as a program that keeps up does, unless told to
// pause: how many samples it got and how many it missed, when its subscription was answered,
// and whether its unsubscription was answered or its session ended.
class StreamReader {
  public:
    // Subscribes `socket` (a greeted binary session) and reads it until destroyed.
    StreamReader(int socket, std::string path, std::uint64_t period)
        : socket_(socket), path_(std::move(path)), period_(period) {
        sendText(socket_, binaryRequest(11, kSubscribe, pathArgument(path_)));
        thread_ = std::thread([this]() { run(); });
    }
    StreamReader(const StreamReader&) = delete;
    StreamReader& operator=(const StreamReader&) = delete;
    ~StreamReader() {
        stop_ = true;
        thread_.join();
    }

    // Waits for the subscription's answer; when it came, or nothing.
    std::optional<Clock::time_point> subscribed() {
        waitFor([&]() { return subscribedAt().has_value() || ended(); }, std::chrono::seconds(10));
        return subscribedAt();
    }
    std::optional<Clock::time_point> subscribedAt() {
        std::lock_guard<std::mutex> hold(lock_);
        return subscribedAt_;
    }
    std::size_t samples() {
        std::lock_guard<std::mutex> hold(lock_);
        return count_;
    }
    std::uint64_t lost() {
        std::lock_guard<std::mutex> hold(lock_);
        return lost_;
    }
    // What tells a late stream from a slow machine: when the first sample came, after `start`,
    // and the instrument's time its samples span.
    std::string timing(Clock::time_point start) {
        std::lock_guard<std::mutex> hold(lock_);
        if (count_ == 0) {
            return "no sample";
        }
        const auto first =
            std::chrono::duration_cast<std::chrono::milliseconds>(firstSampleAt_ - start);
        const double span = static_cast<double>(last_.timeStamp - firstStamp_) / kDeviceClockHz;
        return "the first sample " + std::to_string(first.count()) +
               " ms after the subscription's answer, the samples span " + std::to_string(span) +
               " s of the instrument's time";
    }
    bool ended() { return ended_; }
    // Whether the session still answers: its unsubscription is answered.
    bool unsubscribeIsAnswered() {
        sendText(socket_, binaryRequest(13, kUnsubscribe, pathArgument(path_)));
        return waitFor([&]() { return unsubscribed_ || ended_; }, std::chrono::seconds(30)) &&
               unsubscribed_;
    }
    // Takes nothing for `duration` from now, then reads on.
    void pauseFor(Clock::duration duration) {
        pausedUntil_ = (Clock::now() + duration).time_since_epoch().count();
    }

  private:
    static constexpr std::uint16_t kSubscribe = 7;
    static constexpr std::uint16_t kUnsubscribe = 8;

    void run() {
        BinarySampleReader reader(socket_);
        reader.reserve(17u << 20);
        std::vector<QXDemodSample> batch;
        while (!stop_ && !ended_) {
            if (Clock::now().time_since_epoch().count() < pausedUntil_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            batch.clear();
            const bool open = reader.read(batch, std::chrono::milliseconds(5));
            const auto now = Clock::now();
            std::lock_guard<std::mutex> hold(lock_);
            if (!batch.empty()) {
                if (count_ == 0) {
                    firstSampleAt_ = now;
                    firstStamp_ = batch.front().timeStamp;
                } else {
                    batch.insert(batch.begin(), last_);  // the gap to the batch before counts
                }
                lost_ += lostSamples(batch, period_);
                count_ += batch.size() - (count_ == 0 ? 0 : 1);
                last_ = batch.back();
            }
            for (const std::string& m : reader.others) {
                const auto type = le<std::uint16_t>(m, 0);
                const auto reference = le<std::uint16_t>(m, 8);
                if (type == 12 && reference == kSubscribe) {
                    subscribedAt_ = now;
                } else if (type == 14 && reference == kUnsubscribe) {
                    unsubscribed_ = true;
                }
            }
            reader.others.clear();
            ended_ = !open;
        }
    }

    int socket_;
    std::string path_;
    std::uint64_t period_;
    std::mutex lock_;
    std::size_t count_ = 0;                          // guarded by lock_
    std::uint64_t lost_ = 0;                         // guarded by lock_
    std::uint64_t firstStamp_ = 0;                   // guarded by lock_
    QXDemodSample last_{};                           // guarded by lock_
    std::optional<Clock::time_point> subscribedAt_;  // guarded by lock_
    Clock::time_point firstSampleAt_;                // guarded by lock_
    std::atomic<bool> unsubscribed_{false};
    std::atomic<bool> ended_{false};
    std::atomic<bool> stop_{false};
    std::atomic<Clock::rep> pausedUntil_{0};
    std::thread thread_;
};

}  // namespace trlab::e2e
