// What this server program is: its release, revision and copyright, as the version line, the
// ASCII greeting, the binary hello and the server's own nodes show them.
//
// Ownership: constants and pure functions. Thread-safety: any thread.
#pragma once

#include <string>

namespace trlab {

inline constexpr const char* kServerRelease = "16.04";
inline constexpr int kServerRevision = 38985;
inline constexpr const char* kServerCopyright = "Copyright (c) Tessaro Labs";

// "revision 38985".
inline std::string ServerRevisionText() {
    return "revision " + std::to_string(kServerRevision);
}

// "veRodove V16.04 revision 38985/Linux".
inline std::string ServerVersionLine() {
    return std::string("veRodove V") + kServerRelease + " " + ServerRevisionText() + "/Linux";
}

}  // namespace trlab
