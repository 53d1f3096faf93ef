// The reading side of the impedance benchmarks' binary subscriber: a thread of its own, at the
// highest priority the system grants, reads the records of IMPS/0/SAMPLE all the time and hands
// each read (empty when none came within 20 ms) to a function.
//
// Ownership: borrows the socket, which must outlive it; owns the thread.
// Lifetime: the thread runs from construction to destruction, or until the connection ends.
// Thread-safety: `take` runs on the reading thread; the owner guards what it shares.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "../../tests/e2e/impedance_sample_reader.h"
#include "platform/thread_priority.h"

namespace trlab::bench {

class RecordThread {
  public:
    using Take = std::function<void(const std::vector<ImpedanceSample>&)>;

    RecordThread(int socket, Take take) : socket_(socket), take_(std::move(take)) {
        thread_ = std::thread([this] { run(); });
    }
    RecordThread(const RecordThread&) = delete;
    RecordThread& operator=(const RecordThread&) = delete;
    ~RecordThread() {
        stop_ = true;
        thread_.join();
    }

  private:
    void run() {
        platform::setCurrentThreadPriority(platform::ThreadPriority::timeCritical);
        e2e::ImpedanceSampleReader reader(socket_);
        std::vector<ImpedanceSample> got;
        while (!stop_) {
            got.clear();
            if (!reader.read(got, std::chrono::milliseconds(20))) {
                return;
            }
            take_(got);
        }
    }

    int socket_;
    Take take_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace trlab::bench
