// Processes that keep cores busy beside the server, as a lab computer busy with other
// programs: the process benchmarks' --busy option.
//
// Ownership: owns its processes, from construction to destruction (killed and reaped then).
// Thread-safety: one owner.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

extern char** environ;

namespace trlab::bench {

// N processes that keep a core busy each, from construction to destruction. They are
// spawned, not forked: a forked child would share this program's memory copy-on-write, and
// every page a client then wrote would cost it a fault (a copy) for as long as the child lived.
class BusyProcesses {
  public:
    explicit BusyProcesses(int count) {
        char* const argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"),
                              const_cast<char*>("while :; do :; done"), nullptr};
        for (int i = 0; i < count; ++i) {
            pid_t pid = 0;
            if (::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) == 0) {
                pids_.push_back(pid);
            }
        }
    }
    BusyProcesses(const BusyProcesses&) = delete;
    BusyProcesses& operator=(const BusyProcesses&) = delete;
    ~BusyProcesses() {
        for (pid_t pid : pids_) {
            ::kill(pid, SIGKILL);
        }
        for (pid_t pid : pids_) {
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
    }

  private:
    std::vector<pid_t> pids_;
};

}  // namespace trlab::bench
