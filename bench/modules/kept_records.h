// The impedance benchmarks' record keeper: the records of IMPS/0/SAMPLE that its reading thread
// hands on are kept between start() and stop(), and steady() waits for the channel to settle.
//
// Ownership: borrows the socket, which must outlive it; owns its reading thread.
// Lifetime: reads from construction to destruction.
// Thread-safety: start(), stop() and steady() from one thread at a time; the reading thread
//   adds under the keeper's lock.
#pragma once

#include <chrono>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "../../tests/e2e/e2e_process.h"
#include "../../tests/e2e/impedance_drive_changes.h"
#include "../../tests/e2e/impedance_sample_reader.h"
#include "record_thread.h"

namespace trlab::bench {

class KeptRecords {
  public:
    explicit KeptRecords(int socket)
        : thread_(socket, [this](const std::vector<ImpedanceSample>& got) { take(got); }) {}

    // Keeps what comes from now on, the records kept before dropped.
    void start() {
        std::lock_guard guard(lock_);
        kept_.clear();
        collecting_ = true;
    }
    // The time stamp of the newest record kept since start(); 0 when none is.
    std::uint64_t newest() {
        std::lock_guard guard(lock_);
        return kept_.empty() ? 0 : kept_.back().timeStamp;
    }
    // Stops keeping; the records kept since start().
    std::vector<ImpedanceSample> stop() {
        std::lock_guard guard(lock_);
        collecting_ = false;
        return std::move(kept_);
    }
    // Waits (at most `limit`) until `count` records in a row read `want` within 0.5 % without a
    // doubt: the ranges and the filters have settled.
    bool steady(std::complex<double> want, std::size_t count, std::chrono::seconds limit) {
        start();
        std::size_t inARow = 0;
        const auto end = e2e::Clock::now() + limit;
        while (e2e::Clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            for (const ImpedanceSample& s : stop()) {
                const bool good = (s.flags & e2e::kImpedanceDoubts) == 0 &&
                                  std::abs(std::complex<double>(s.realZ, s.imagZ) - want) <=
                                      0.005 * std::abs(want);
                inARow = good ? inARow + 1 : 0;
            }
            if (inARow >= count) {
                return true;
            }
            start();
        }
        stop();
        return false;
    }

  private:
    void take(const std::vector<ImpedanceSample>& got) {
        std::lock_guard guard(lock_);
        if (collecting_) {
            kept_.insert(kept_.end(), got.begin(), got.end());
        }
    }

    std::mutex lock_;
    bool collecting_ = false;
    std::vector<ImpedanceSample> kept_;
    RecordThread thread_;  // last: reads into the members above
};

}  // namespace trlab::bench
