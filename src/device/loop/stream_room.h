// The device loop's look at its stream buffers before it reads data. A pass reads up to 500
// blocks, and a block the device state cannot put into a full stream buffer is lost; so the
// loop reads only while every stream buffer of the device has room for a whole pass. Until
// then the data waits, in order, in the USB driver and, once the driver holds what it reads
// ahead, in the instrument (the dispatcher drains the buffers every few milliseconds).
// Every two seconds the loop gives back the pages its stream buffers have not needed since
// the last time, so that their memory follows what each stream's rate and the dispatcher's
// delays call for.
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

// How often the loop gives back its stream buffers' idle pages: the window over which a
// buffer keeps what it reached. Long enough that the pages a backlog now and then reaches are
// not given back and taken again each time (a page's first touch cost the device loop some
// 25 us on the virtual machines we measured).
inline constexpr std::chrono::seconds kStreamPageGiveBackInterval{2};

// Whether every stream buffer of the device has room for a pass. Forgets buffers no node
// writes any more.
bool DeviceStateStreamsHaveRoom(DeviceState& state);

// Gives back the pages each stream buffer of the device has not reached since the last call
// (BufferFifoBase::giveBackIdlePages).
void DeviceStateStreamsGiveBackIdlePages(DeviceState& state);

}  // namespace trlab
