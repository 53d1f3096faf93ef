#include "platform/instance_guard.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "platform/private_folder.h"

namespace trlab {

bool RuntimeFolder(std::filesystem::path& folder, std::string& error) {
    folder.clear();
    std::filesystem::path candidate;
    if (const char* own = std::getenv("VERODOVE_RUNTIME_DIR"); own != nullptr && *own != '\0') {
        candidate = own;
    } else if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && *xdg != '\0') {
        candidate = std::filesystem::path(xdg) / "veRodove";
    } else {
        candidate = "/tmp/veRodove-" + std::to_string(::geteuid());
    }
    if (!EnsurePrivateFolder(candidate, error)) {
        return false;
    }
    folder = candidate;
    return true;
}

InstanceGuard::InstanceGuard() {
    std::filesystem::path folder;
    std::string error;
    if (!RuntimeFolder(folder, error)) {
        throw std::runtime_error("Unable to create mutex.");
    }
    const std::filesystem::path lockPath = folder / "veRodoveExclusive.lock";
    fd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) {
        throw std::runtime_error("Unable to create mutex.");
    }
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
        first_ = true;
    } else if (errno != EWOULDBLOCK) {
        ::close(fd_);
        fd_ = -1;
        throw std::runtime_error("Unable to create mutex.");
    }
}

InstanceGuard::~InstanceGuard() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

}  // namespace trlab
