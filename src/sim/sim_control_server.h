// Serves the control language (sim_control_protocol.h) on a Unix-domain socket, so that tests
// in other processes can steer the simulator. The socket is made readable and writable by
// its owner only.
//
// Ownership: borrows the rack, which must outlive the server; owns its socket and thread.
// Thread-safety: start/stop from one thread.
#pragma once

#include <atomic>
#include <filesystem>
#include <thread>

#include "sim/sim_rack.h"

namespace trlab {

class SimControlServer {
  public:
    static constexpr size_t kMaxLine = 4096;

    explicit SimControlServer(SimRack& rack);
    ~SimControlServer();

    // Listens at `path` (a stale socket there is replaced). False with errno on failure.
    bool start(const std::filesystem::path& path);
    void stop();

  private:
    void run();

    SimRack& rack_;
    std::filesystem::path path_;
    int listenFd_ = -1;
    int wakeFd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace trlab
