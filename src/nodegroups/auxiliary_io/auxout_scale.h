// The SCALE of an auxiliary output in the units of the signal the output follows. The device
// holds a raw signed scale; what a client reads and writes depends on the output's select
// word (which signal, which demodulator) and, for X, Y and R, on the full-scale factor of the
// input that demodulator uses. Whoever changes a factor or a demodulator's input takes a
// snapshot of every output's SCALE before and republishes those that read differently after.
//
// Select word: bits 0-3 signal field, 4-7 demodulator field, 31 negative flag.
// Signal selection s: -1 "Manual", 0 X, 1 Y, 2 R, 3 Theta, 4 + j PLL j; below -1 the further
// sources of the negative flag.
//
// Ownership: the snapshot is shared by the caller around its change; nothing else is kept.
// Lifetime: a snapshot lives from just before a change to just after it.
// Thread-safety: runs on the device's loop thread, like every endpoint callback.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "device/state/device_state.h"
#include "device/state/ep_node.h"
#include "foundations/qx_result.h"

namespace trlab {

namespace impl {
class DeviceCore;
}

struct AuxOutSelection {
    int signal = 0;            // s
    std::uint32_t demod = 0;  // d
};

struct AuxOutSignalCode {
    bool negative = false;
    std::uint32_t field = 0;  // 4 bits
};

inline constexpr std::uint32_t kAuxOutNegativeFlag = 0x80000000u;

// The selections a select word stands for under the device's current counts.
AuxOutSelection decodeAuxOutSelect(const DeviceState& state, std::uint32_t word);
// The negative flag and signal field of a signal selection (out-of-range values limited).
AuxOutSignalCode encodeAuxOutSignal(const DeviceState& state, std::int64_t signal);
// The factor between raw scale and signal units for s from -1 to 3; infinite for X, Y and R
// while the demodulator's input factor is 0.
double auxOutSignalFactor(const DeviceState& state, int signal, std::uint32_t demod);
double auxOutScaleToSignal(const DeviceState& state, std::int32_t raw, int signal,
                           std::uint32_t demod);
// The raw scale for a value in signal units, limited to what the register holds; empty when
// the selection has no finite factor (X, Y or R on an input whose factor is 0): the caller
// then keeps the raw scale it has.
std::optional<std::int32_t> auxOutScaleFromSignal(const DeviceState& state, double value,
                                                  int signal, std::uint32_t demod);

// An output's SCALE node in signal units, under the select word of the OUTPUTSELECT node
// its first sibling link names (0 when that node is missing).
double auxOutScaleInSignalUnits(impl::DeviceCore& device, const DeviceStateEPNode& scale);

// One value per entry of the device's SCALE list, 0 for an EPId without node.
using AuxOutScaleSnapshot = std::shared_ptr<const std::vector<double>>;
AuxOutScaleSnapshot snapshotAuxOutScales(impl::DeviceCore& device);
// Publishes (tags 0/kNoRequester, to subscribers) every SCALE that now reads differently from the
// snapshot, in list order; 0x4002 at the first full reply FIFO.
QXResult_enum republishAuxOutScales(impl::DeviceCore& device, const AuxOutScaleSnapshot& snapshot);
// Publishes the SCALE of the output whose OUTPUTSELECT or DEMODSELECT node is given (its
// second sibling link), whether or not it changed; 0 when there is none.
QXResult_enum publishAuxOutScale(impl::DeviceCore& device, const DeviceStateEPNode& selectNode);

}  // namespace trlab
