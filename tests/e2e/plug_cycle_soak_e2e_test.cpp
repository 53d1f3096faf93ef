// A long run of plugging and unplugging one instrument while two clients stay subscribed:
// after the first cycles the server's resident memory, open files and threads must stay
// flat. It takes minutes, so it runs only when VERODOVE_SOAK=1 is set (see the README);
// resident memory means something only in a build without AddressSanitizer, whose
// quarantine keeps freed memory resident.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "simulator_server_fixture.h"

namespace trlab::e2e {
namespace {

constexpr int kCycles = 200;
constexpr int kWarmUpCycles = 20;

struct ProcessFigures {
    long residentKiB = 0;
    long threads = 0;
    long openFiles = 0;
};

ProcessFigures figuresOf(pid_t pid) {
    ProcessFigures figures;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            figures.residentKiB = std::atol(line.c_str() + 6);
        } else if (line.rfind("Threads:", 0) == 0) {
            figures.threads = std::atol(line.c_str() + 8);
        }
    }
    if (DIR* fds = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (const dirent* entry = ::readdir(fds)) {
            figures.openFiles += entry->d_name[0] != '.' ? 1 : 0;
        }
        ::closedir(fds);
    }
    return figures;
}

class PlugCycleSoak : public SimulatorServerE2E {
  protected:
    void SetUp() override {
        if (std::getenv("VERODOVE_SOAK") == nullptr ||
            std::string(std::getenv("VERODOVE_SOAK")) != "1") {
            GTEST_SKIP() << "set VERODOVE_SOAK=1 to run the soak";
        }
    }
    void TearDown() override {
        draining_ = false;
        if (drain_.joinable()) {
            drain_.join();
        }
        if (everything_ >= 0) {
            ::close(everything_);
        }
        SimulatorServerE2E::TearDown();
    }

    // Waits for one tree event on the client that follows /QX/TREES.
    bool treeEvent(const std::string& line) {
        std::string received;
        return readUntil(client_, line, received, std::chrono::seconds(60));
    }

    std::thread drain_;
    std::atomic<bool> draining_{true};
    std::atomic<std::size_t> drained_{0};
    int everything_ = -1;
};

TEST_F(PlugCycleSoak, MemoryFilesAndThreadsStayFlatOverTwoHundredPlugCycles) {
    ASSERT_NO_FATAL_FAILURE(startSimulator({"--serial", "1234"}));
    ASSERT_EQ(simControl(control_, "unplug kt5-1234"), "OK\n");
    startServer();
    ASSERT_NO_FATAL_FAILURE(connectClient());
    sendText(client_, "subs /qx/trees\n");
    // The second client takes everything and reads all of it.
    everything_ = connectWhenListening(port_, *server_);
    ASSERT_GE(everything_, 0);
    sendText(everything_, "subs /*\n");
    drain_ = std::thread([this]() {
        char buffer[65536];
        while (draining_) {
            pollfd entry{everything_, POLLIN, 0};
            if (::poll(&entry, 1, 50) > 0) {
                const ssize_t n = ::recv(everything_, buffer, sizeof buffer, 0);
                if (n <= 0) {
                    return;
                }
                drained_ += static_cast<std::size_t>(n);
            }
        }
    });

    const pid_t pid = server_->pid();
    ProcessFigures atWarmUp;
    ProcessFigures highest;
    for (int cycle = 1; cycle <= kCycles; ++cycle) {
        const ProcessFigures before = figuresOf(pid);
        ASSERT_EQ(simControl(control_, "plug kt5-1234"), "OK\n");
        ASSERT_TRUE(treeEvent("/QX/TREES: add DEV1234\r\n")) << cycle << server_->log();
        ASSERT_EQ(simControl(control_, "unplug kt5-1234"), "OK\n");
        ASSERT_TRUE(treeEvent("/QX/TREES: remove DEV1234\r\n")) << cycle << server_->log();
        // The device's thread and connection end shortly after the event. The first cycles
        // may leave what the server keeps for later devices.
        const bool settled = waitFor(
            [&]() {
                const ProcessFigures now = figuresOf(pid);
                return now.threads <= before.threads && now.openFiles <= before.openFiles;
            },
            cycle <= kWarmUpCycles ? std::chrono::seconds(2) : std::chrono::seconds(30));
        const ProcessFigures after = figuresOf(pid);
        ASSERT_TRUE(settled || cycle <= kWarmUpCycles)
            << "cycle " << cycle << ": threads " << before.threads << " -> " << after.threads
            << ", open files " << before.openFiles << " -> " << after.openFiles;
        if (cycle == kWarmUpCycles) {
            atWarmUp = after;
            highest = after;
        } else if (cycle > kWarmUpCycles) {
            highest.residentKiB = std::max(highest.residentKiB, after.residentKiB);
            highest.threads = std::max(highest.threads, after.threads);
            highest.openFiles = std::max(highest.openFiles, after.openFiles);
        }
    }
    const ProcessFigures last = figuresOf(pid);
    std::printf("after %d cycles: resident %ld KiB (highest %ld, last %ld), threads %ld (highest "
                "%ld), open files %ld (highest %ld); %zu bytes to the /* subscriber\n",
                kWarmUpCycles, atWarmUp.residentKiB, highest.residentKiB, last.residentKiB,
                atWarmUp.threads, highest.threads, atWarmUp.openFiles, highest.openFiles,
                drained_.load());
    // Every cycle gave its threads and files back (checked above); a file may be open for a
    // moment (a log file being rotated), so flat means: back at the warm-up figures at the end.
    EXPECT_TRUE(waitFor([&]() {
        const ProcessFigures now = figuresOf(pid);
        return now.threads <= atWarmUp.threads && now.openFiles <= atWarmUp.openFiles;
    })) << "threads " << last.threads << ", open files " << last.openFiles;
    // Flat: what the allocator keeps in reserve may move a little, growth with the cycles
    // may not (180 cycles of a leaked device would be many MiB).
    EXPECT_LE(highest.residentKiB, atWarmUp.residentKiB + atWarmUp.residentKiB / 20 + 2048);
    EXPECT_TRUE(server_->running());
}

}  // namespace
}  // namespace trlab::e2e
