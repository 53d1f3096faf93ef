// How many client sessions the server takes at once: at most maxSessions, and no more than
// the open-file limit leaves room for. Every session holds descriptors of its own (the client
// socket and the session's doorbell), and the rest of the server needs some that it opens
// later: instruments plugged in, the device scan, log files, calibration files, the
// refusal of one more client. A client beyond the cap is turned away with a line that says
// why, instead of the server running out of descriptors.
//
// Ownership: none (a pure function and constants). Thread-safety: pure.
#pragma once

#include <cstddef>
#include <cstdint>

namespace trlab {

// Descriptors one session holds: the client socket and the eventfd of its doorbell.
inline constexpr std::size_t descriptorsPerSession = 2;
// Descriptors kept free beyond those open at start, for instruments, scans, logs and files.
inline constexpr std::size_t descriptorReserve = 128;

// The session cap for an open-file limit of `openFileLimit` with `openAtStart` descriptors
// already in use: (limit - in use - reserve) / descriptorsPerSession, within 1..`ceiling`.
std::size_t SessionCapForDescriptors(std::uint64_t openFileLimit, std::size_t openAtStart,
                                     std::size_t ceiling);

}  // namespace trlab
