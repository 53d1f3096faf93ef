#pragma once
// Timing and sizing constants of the server's threads, one value for the whole process.
// Durations are std::chrono durations (compare them with the difference of two clock
// readings); sleeps and time-outs that a system call receives are plain integers in the unit
// their name gives.
//
// Ownership: compile-time values. Thread-safety: immutable.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace trlab {

using namespace std::chrono_literals;

// TCP listener.
inline constexpr std::uint16_t defaultServerPort = 8005;
// How long one listener step waits on the listening socket: also how soon a stop request or a
// finished session is seen.
inline constexpr int listenerWaitMs = 50;
// Concurrent client sessions at most (fewer when the open-file limit leaves less room); a
// connection beyond them is told why and closed at once.
inline constexpr std::size_t maxSessions = 1024;
// Clients taken in per wake of the listener at most; more waiting wake it again at once.
inline constexpr int acceptBatch = 256;
// After accept() failed for want of descriptors, the listener tries again when a session has
// ended, or after this long when none does.
inline constexpr std::chrono::milliseconds acceptRetryInterval = 1s;
// Turned-away clients are logged at most this often.
inline constexpr std::chrono::milliseconds refusalLogInterval = 1s;
// Memory is given back this long after sessions have ended, and at most once per interval.
inline constexpr std::chrono::milliseconds memoryGiveBackDelay = 200ms;
inline constexpr std::chrono::milliseconds memoryGiveBackInterval = 1s;
// How often the housekeeping thread looks for its chores at the least.
inline constexpr std::chrono::milliseconds housekeepingStep = 50ms;

// Client sessions.
inline constexpr std::uint32_t sessionReceiveBufferSize = 65536;  // bytes
inline constexpr double sessionMinFreeFraction = 0.3;
inline constexpr std::uint32_t sessionDropLogInterval = 1000;
inline constexpr std::chrono::microseconds sessionWriteGraceTime = 10s;
// Important data that finds the write FIFO full waits in the session's overflow, at most this
// many bytes; beyond them the session is ended.
inline constexpr std::size_t sessionOverflowLimit = 4194304;  // bytes

// Sleeps shared by several loops.
inline constexpr int shortSleep = 5;  // ms
inline constexpr int idleSleep = 1;   // ms

// Dispatcher.
inline constexpr std::uint32_t dispatcherBufferSize = 0x200000;  // bytes, each of ten buffers
inline constexpr std::chrono::microseconds dispatcherForwardInterval = 4ms;
inline constexpr std::chrono::microseconds dispatcherSlowInterval = 40ms;
inline constexpr std::chrono::microseconds treeLockTimeout = 6s;

// Device loop and device state.
// Client command messages the device loop takes in one pass at most.
inline constexpr std::uint32_t deviceLoopCountLimit = 50;
// USB packets read in one pass at most; while command messages wait, at most
// deviceLoopPacketsWhileCommandsWait.
inline constexpr std::uint32_t deviceLoopPacketLimit = 500;
inline constexpr std::uint32_t deviceLoopPacketsWhileCommandsWait = 50;
// Passes without data (less those with data) past which the device counts as gone.
inline constexpr std::uint32_t deviceLoopSilentPassLimit = 50;
inline constexpr int devicePacketReadTimeoutMs = 200;
inline constexpr std::chrono::microseconds statsUpdateInterval = 100ms;
inline constexpr std::chrono::microseconds physicalStatsInterval = 2s;
inline constexpr std::chrono::microseconds deferredWriteDelay = 200ms;
inline constexpr std::chrono::microseconds featureListRetryTimeout = 400ms;
inline constexpr std::chrono::microseconds deviceCommandTimeout = 5s;
inline constexpr int postProgramDelay = 500;  // ms

// Name of the embedded FPGA image in the embedded-blob registry.
inline constexpr const char* bitstreamBlobKey = "bitstream";

}  // namespace trlab
