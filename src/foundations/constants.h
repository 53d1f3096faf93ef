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
inline constexpr int listenBacklog = 128;
// How long one listener step waits on the listening socket: also how soon a stop request or a
// finished session is seen.
inline constexpr int listenerWaitMs = 50;
// Concurrent client sessions; a connection beyond them is closed at once.
inline constexpr std::size_t maxSessions = 1024;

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
inline constexpr std::uint32_t deviceLoopCountLimit = 50;
inline constexpr std::uint32_t deviceLoopPacketLimit = 500;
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
