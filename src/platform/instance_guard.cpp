/*
 * Picks the runtime folder, then tries once, without waiting, to lock a file in it. Losing the
 * lock to another holder is a normal outcome that leaves first() false; other failures throw.
 */
#include "platform/instance_guard.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "platform/private_folder.h"
#include "platform/runtime_base_folder.h"

namespace trlab {

bool RuntimeFolder(std::filesystem::path& folder, std::string& error) {
    folder.clear();
    const char* own = std::getenv("VERODOVE_RUNTIME_DIR");
    if (own == nullptr || *own == '\0') {
        return RuntimeBaseFolder(folder, error);
    }
    if (!EnsurePrivateFolder(own, error)) {
        return false;
    }
    folder = own;
    return true;
}

InstanceGuard::InstanceGuard() {
    std::filesystem::path folder;
    std::string error;
    if (!RuntimeFolder(folder, error)) {
        throw std::runtime_error("Unable to create mutex: " + error + ".");
    }
    const std::filesystem::path lockPath = folder / "veRodoveExclusive.lock";
    // O_CLOEXEC matters for the lock: a program started by exec would otherwise inherit the
    // descriptor and keep the lock held.
    fd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) {
        throw std::runtime_error("Unable to create mutex.");
    }
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
        first_ = true;
    } else if (errno != EWOULDBLOCK) {
        ::close(fd_);
        // The destructor does not run when the constructor throws, hence the close by hand.
        fd_ = -1;
        throw std::runtime_error("Unable to create mutex.");
    }
}

// Closing drops the lock if held; the file itself stays for the next start.
InstanceGuard::~InstanceGuard() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

}  // namespace trlab
