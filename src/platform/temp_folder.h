#pragma once
// The folders the log set-up needs: the user's temporary folder ($TMPDIR, else /tmp) and the
// working directory the process started in.
//
// Ownership: none. Thread-safety: safe from any thread.

#include <filesystem>

namespace trlab::platform {

// The temporary folder; empty when none can be determined.
std::filesystem::path tempFolder();

// The working directory at program start (captured during static initialisation).
std::filesystem::path initialWorkingDirectory();

}  // namespace trlab::platform
