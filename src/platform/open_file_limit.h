// The process's open-file limit (RLIMIT_NOFILE) and the descriptors in use: what decides how
// many client connections the server can hold at once.
//
// Ownership: none (plain functions). Thread-safety: RaiseOpenFileLimit belongs to start-up,
//   before other threads open descriptors; the others may be called from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace trlab {

struct OpenFileLimit {
    std::uint64_t before = 0;  // soft limit found at start
    std::uint64_t soft = 0;    // soft limit in force afterwards
    std::uint64_t hard = 0;    // hard limit (the system's per-process ceiling when unlimited)
    std::string error;         // why raising failed; empty when it did not fail
};

// Raises the soft open-file limit to the hard one (to the system's per-process ceiling,
// /proc/sys/fs/nr_open, when the hard limit is unlimited) and reports the limits.
OpenFileLimit RaiseOpenFileLimit();

// The descriptors this process has open right now (0 when they cannot be counted).
std::size_t CountOpenDescriptors();

// Whether a failure's errno means that the process or the system ran out of descriptors.
bool IsDescriptorShortage(int error);

}  // namespace trlab
