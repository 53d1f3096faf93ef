// For the benchmarks that hold hundreds of client connections at once: raises this program's
// limit of open descriptors to the most the system lets it have.
//
// Ownership: none; changes the process's RLIMIT_NOFILE.
// Thread-safety: the main thread, before the benchmarks run.
#pragma once

#include <sys/resource.h>

namespace trlab::bench {

// Raises the soft limit of open descriptors to the hard one; leaves it where it cannot.
inline void raiseDescriptorLimit() {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
}

}  // namespace trlab::bench
