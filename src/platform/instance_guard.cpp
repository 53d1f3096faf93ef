#include "platform/instance_guard.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace trlab {

namespace {

// Makes `folder` (mode 0700) unless it exists, then checks that it is a directory of ours
// that nobody else can write.
bool ensurePrivateFolder(const std::filesystem::path& folder, std::string& error) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        error = "cannot create " + folder.string() + ": " + std::strerror(errno);
        return false;
    }
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) {
        error = "cannot inspect " + folder.string() + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(info.st_mode)) {
        error = folder.string() + " is not a directory";
        return false;
    }
    if (info.st_uid != ::geteuid()) {
        error = folder.string() + " belongs to another user";
        return false;
    }
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        error = folder.string() + " is writable by other users";
        return false;
    }
    return true;
}

}  // namespace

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
    if (!ensurePrivateFolder(candidate, error)) {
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
