// The demodulator sample stream: turns the 40-byte sample packets a demodulator sends into
// 64-byte QXDemodSample records in the DEMODS/n/SAMPLE stream, keeps the last one as the
// node's value and answers a get with it.
//
// Packet (little-endian): 48-bit time stamp, u16 harmonic word (harmonic x 128), i64 X,
// i64 Y, 47-bit frequency word, u16 phase at 30 (full turn 65535), u32 DIO word, i16 aux
// input 0, i16 aux input 1. The record's frequency is the word's times the harmonic: the
// frequency the demodulator runs at (a modulator's sideband at the carrier's plus or minus its
// own); where the harmonic word cannot hold the harmonic (512 and above, the word full) the
// harmonic comes from the demodulator's HARMONIC node (demodSampleHarmonic).
//
// Ownership: free functions; the records live in the node's stream buffer and shadow.
// Lifetime: the callbacks live in the SAMPLE endpoint node, as long as its node group.
// Thread-safety: runs on the device's loop thread, which alone writes the stream buffer
//   (the dispatcher thread reads it).
#pragma once

#include <cstdint>
#include <memory>

#include "device/state/device_state.h"
#include "device/state/ep_node.h"
#include "device/state/sample_records.h"

namespace trlab {

inline constexpr std::uint32_t kDemodSamplePacketSize = 40;
// Demodulators beyond this index have no sample slots.
inline constexpr std::uint32_t kDemodSampleMaxDemods = 32;
// Signal inputs whose gain the device state keeps.
inline constexpr std::uint32_t kDemodSampleMaxSigIns = 8;

// Converts one packet into `out`, X and Y divided by `gain` (> 0), the harmonic taken from the
// packet and `harmonicWord` (the HARMONIC register word the server holds; demodSampleHarmonic);
// widens the time stamp with `timestamps`.
void DemodSampleConvert(const std::uint8_t* packet, double gain, std::uint32_t harmonicWord,
                        TimestampExtender& timestamps, QXDemodSample& out);

// Update callback of DEMODS/n/SAMPLE: 0 (also for a sample dropped because its input is not
// selectable or its signal input's gain is not known), 0x4002 when the stream buffer is full
// (the sample is lost), 0x4003 without stream buffer, 0x8010 for a packet shorter than 40
// bytes or a demodulator index of 32 or more, 0x4003 when the sample completed a modulation
// result that could not be written; else the first non-zero result of a server module the
// sample is then handed to (in the device's module order).
QXResult_enum DemodSampleUpdateData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                    const std::uint8_t* data, std::uint32_t length);

class DeviceModule;

// Hands one sample to a module that takes samples, lets it process them and delivers its
// output to its target; 0, the target's result, or 0x4003 when the module failed (logged).
QXResult_enum forwardDemodSampleToModule(const QXDemodSample* sample, std::uint64_t demod,
                                         const std::shared_ptr<DeviceModule>& module);

// Read callback of SAMPLE: answers the last sample (zeros before the first) to the requester;
// 0, or 0x4002 when the reply FIFO is full.
QXResult_enum DemodSampleReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                  std::uint16_t tagA, std::uint16_t tagB);

// Makes a SAMPLE endpoint node a stream of demodulator samples with the two callbacks above;
// its customization holds the demodulator's HARMONIC node (`harmonic`, may be null: then a
// full harmonic word reads as it stands). The caller holds the tree lock.
void DemodSampleAttachStream(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                             const DeviceStateEPNodePtr& harmonic);

}  // namespace trlab
