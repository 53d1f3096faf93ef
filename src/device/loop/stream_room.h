// The device loop's look at its stream buffers before it reads data. A pass reads up to 500
// blocks, and a block the device state cannot put into a full stream buffer is lost; so the
// loop reads only while every stream buffer of the device has room for a whole pass. Until
// then the data waits, in order, in the USB driver and, once the driver holds what it reads
// ahead, in the instrument (the dispatcher drains the buffers every few milliseconds).
// Every kStreamRateInterval the loop also tells its stream buffers the time, so that each goes
// round a lap that follows its stream's rate (BufferFifoBase::followRate).
//
// Ownership: functions; the device state is borrowed for the call.
// Thread-safety: the device's loop thread only (it is the writer of every stream buffer).
#pragma once

#include <chrono>
#include <cstdint>

#include "device/state/device_state.h"

namespace trlab {

// Room a stream buffer keeps for one pass: far more than 500 blocks write into one stream.
inline constexpr std::uint32_t kStreamPassRoomBytes = 0x100000;
inline constexpr std::uint32_t kStreamPassRoomMessages = 4096;

// Whether every stream buffer of the device has room for a pass. Forgets buffers no node
// writes any more.
bool DeviceStateStreamsHaveRoom(DeviceState& state);

// How often the loop tells its stream buffers the time: the windows over which each measures
// its stream's rate.
inline constexpr std::chrono::milliseconds kStreamRateInterval{250};

// Tells every stream buffer of the device the loop's time (microseconds of its clock).
void DeviceStateStreamsFollowRates(DeviceState& state, std::uint64_t nowUs);

}  // namespace trlab
