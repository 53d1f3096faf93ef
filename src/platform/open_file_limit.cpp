/*
 * Raises the soft descriptor limit to the hard one, which needs no privilege, and counts the
 * descriptors in use through /proc. An unlimited value is first replaced by the kernel's
 * per-process ceiling, so the limits reported are finite numbers.
 */
#include "platform/open_file_limit.h"

#include <dirent.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace trlab {

namespace {

// The largest soft limit the kernel allows when the hard limit is unlimited.
std::uint64_t systemCeiling() {
    std::ifstream in("/proc/sys/fs/nr_open");
    std::uint64_t value = 0;
    if (in >> value && value > 0) {
        return value;
    }
    return 1048576;  // the kernel's default for nr_open
}

}  // namespace

OpenFileLimit RaiseOpenFileLimit() {
    OpenFileLimit result;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        result.error = std::string("getrlimit failed: ") + std::strerror(errno);
        return result;
    }
    const std::uint64_t hard =
        limit.rlim_max == RLIM_INFINITY ? systemCeiling() : static_cast<std::uint64_t>(limit.rlim_max);
    result.before = limit.rlim_cur == RLIM_INFINITY ? hard : static_cast<std::uint64_t>(limit.rlim_cur);
    result.hard = hard;
    // Stays the answer if setrlimit fails below, so the result still tells the limit in force.
    result.soft = result.before;
    if (result.before >= hard) {
        return result;
    }
    // The copy keeps a finite rlim_max unchanged; with soft 1024 and hard 4096 only the soft value
    // moves, to 4096.
    rlimit raised = limit;
    raised.rlim_cur = static_cast<rlim_t>(hard);
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
        result.error = std::string("setrlimit failed: ") + std::strerror(errno);
        return result;
    }
    result.soft = hard;
    return result;
}

std::size_t CountOpenDescriptors() {
    DIR* folder = ::opendir("/proc/self/fd");
    if (folder == nullptr) {
        return 0;
    }
    std::size_t count = 0;
    while (const dirent* entry = ::readdir(folder)) {
        // Leaves out the entries "." and ".."; the others are named by descriptor number.
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    ::closedir(folder);
    // The folder's own descriptor was counted too.
    return count > 0 ? count - 1 : 0;
}

bool IsDescriptorShortage(int error) {
    // EMFILE is the process's own limit, ENFILE the system-wide one.
    return error == EMFILE || error == ENFILE;
}

}  // namespace trlab
