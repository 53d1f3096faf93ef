// The runtime folder and the single-instance guard.
//
// The runtime folder holds what one user's running server and instruments share:
// $VERODOVE_RUNTIME_DIR when set, else the runtime base folder ($XDG_RUNTIME_DIR/veRodove,
// else /tmp/veRodove-<uid>; platform/runtime_base_folder.h). It is made or refused by
// EnsurePrivateFolder (platform/private_folder.h).
//
// The guard is an exclusive flock() on "veRodoveExclusive.lock" in that folder. The kernel
// drops the lock when the process ends, however it ends, so a crashed server never blocks
// the next start.
//
// Ownership: the guard owns its open lock file. Lifetime: the lock is held from construction
//   until destruction. Thread-safety: not shared between threads.
#pragma once

#include <filesystem>
#include <string>

namespace trlab {

// Resolves the runtime folder, creating it when missing. Returns false with `error` set when
// it cannot be created or is refused.
bool RuntimeFolder(std::filesystem::path& folder, std::string& error);

class InstanceGuard {
  public:
    // Takes the lock. first() tells whether this process got it. A refused runtime folder
    // throws std::runtime_error "Unable to create mutex: <why the folder is refused>.", a lock
    // file that cannot be used "Unable to create mutex.".
    InstanceGuard();
    InstanceGuard(const InstanceGuard&) = delete;
    InstanceGuard& operator=(const InstanceGuard&) = delete;
    ~InstanceGuard();

    bool first() const { return first_; }

  private:
    int fd_ = -1;
    bool first_ = false;
};

}  // namespace trlab
