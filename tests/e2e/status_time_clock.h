// The instrument's time as a client of the server tells it: an ASCII subscriber of
// `device`/STATUS/TIME whose own thread reads the updates as they arrive. The least
// (arrival - the instrument's time) of them is the offset of the two clocks plus the status
// path's shortest delay, so a host time less it is an instrument time the instrument had
// reached by then (at most that shortest delay short of it).
//
// Ownership: borrows its socket, which must outlive it; owns its reading thread.
// Lifetime: reads from construction to destruction.
// Thread-safety: offsetNs() and ticksAt() from any thread.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "e2e_process.h"
#include "platform/thread_priority.h"

namespace trlab::e2e {

class StatusTimeClock {
  public:
    static constexpr double kTicksPerSecond = 210e6;

    // `device` as a path below the server's root, e.g. "/dev4430".
    StatusTimeClock(int socket, const std::string& device) : socket_(socket) {
        prefix_ = device + "/STATUS/TIME: ";
        std::transform(prefix_.begin(), prefix_.end(), prefix_.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        sendText(socket_, "subs " + device + "/status/time\n");
        thread_ = std::thread([this] { run(); });
    }
    StatusTimeClock(const StatusTimeClock&) = delete;
    StatusTimeClock& operator=(const StatusTimeClock&) = delete;
    ~StatusTimeClock() {
        stop_ = true;
        thread_.join();
    }

    // The host's monotonic time in ns, as the offsets count it.
    static std::int64_t hostNs() {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   Clock::now().time_since_epoch())
            .count();
    }
    // The least (arrival - instrument time) seen so far, in ns; 1e300 before any update.
    double offsetNs() const { return least_; }
    // The instrument's time (ticks) it had surely reached at host time `hostNs`; 0 before
    // any update.
    std::uint64_t ticksAt(std::int64_t hostNs) const {
        const double offset = least_;
        if (offset >= 1e299) {
            return 0;
        }
        const double ticks = (static_cast<double>(hostNs) - offset) * (kTicksPerSecond / 1e9);
        return ticks > 0.0 ? static_cast<std::uint64_t>(ticks) : 0;
    }

  private:
    void run() {
        platform::setCurrentThreadPriority(platform::ThreadPriority::timeCritical);
        std::string text;
        char buffer[4096];
        while (!stop_) {
            pollfd entry{socket_, POLLIN, 0};
            if (::poll(&entry, 1, 20) <= 0) {
                continue;
            }
            const ssize_t n = ::recv(socket_, buffer, sizeof buffer, 0);
            if (n <= 0) {
                return;
            }
            const std::int64_t at = hostNs();
            text.append(buffer, static_cast<std::size_t>(n));
            for (std::size_t end = text.find('\n'); end != std::string::npos;
                 end = text.find('\n')) {
                if (text.compare(0, prefix_.size(), prefix_) == 0) {
                    const double ticks = std::strtod(text.c_str() + prefix_.size(), nullptr);
                    least_ = std::min(least_.load(),
                                      static_cast<double>(at) - ticks * (1e9 / kTicksPerSecond));
                }
                text.erase(0, end + 1);
            }
        }
    }

    int socket_;
    std::string prefix_;
    std::atomic<bool> stop_{false};
    std::atomic<double> least_{1e300};
    std::thread thread_;  // last: reads into the members above
};

}  // namespace trlab::e2e
