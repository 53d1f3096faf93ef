// The data behind a signal input's range word that the device supplies through its command
// channel: the gain-range tables of hardware revisions 1 to 7 (command 16, 32 packets of
// 8 entries: per input and coupling up to 64 ranges) and the calibration factors of revision
// 0 (command 13, 8 packets of 64 floats: per input one factor per gain code byte). Until the
// answers are complete the built-in tables and factors of 1.0 apply. When they arrive, or
// when a coupling change selects an input's other table, each input's word is brought in
// line with the table in use, its full-scale factor recomputed, a changed range published
// and the auxiliary-output scales republished.
//
// A packet is asked for until it is answered (a time-out asks again); a packet of the wrong
// length is logged and thrown as QXDeviceException, which ends the device's worker.
//
// Ownership: nothing is allocated per request; the packet index travels as the user value.
// Lifetime: the tables live in the device state; requests are queued once per build.
// Thread-safety: runs on the device's loop thread (callbacks of the command channel and of
//   the AC nodes).
#pragma once

#include <cstdint>

#include "foundations/qx_result.h"

namespace trlab {

namespace impl {
class DeviceCore;
}

inline constexpr std::uint32_t kGainRangePackets = 32;
inline constexpr std::uint32_t kGainRangePacketLength = 192;
inline constexpr std::uint32_t kCalibrationPackets = 8;
inline constexpr std::uint32_t kCalibrationPacketLength = 256;

// Queues the requests for the device's tables: revision 1 to 7 the 32 gain-range packets
// (after emptying the incoming tables), revision 0 the 8 calibration packets. A request
// that cannot be queued ends it with its code ("Error requesting gain range table!!" is
// logged on revisions 1 to 7).
QXResult_enum SigInRequestTables(impl::DeviceCore& device);

void GainRangeRequestComplete(impl::DeviceCore& device, const std::uint8_t* data,
                              std::uint32_t length, void* user);
void GainRangeRequestTimeout(impl::DeviceCore& device, void* user);
void GainRequestComplete(impl::DeviceCore& device, const std::uint8_t* data, std::uint32_t length,
                         void* user);
void GainRequestTimeout(impl::DeviceCore& device, void* user);

// The input's coupling word (0 DC, otherwise AC) was written by a client (`byClient`) or
// reported by the instrument.
void SigInCouplingChanged(impl::DeviceCore& device, std::uint32_t input, std::uint32_t coupling,
                          bool byClient);
// All four calibration packets of the input have arrived.
void SigInCalibrationApplied(impl::DeviceCore& device, std::uint32_t input);

}  // namespace trlab
