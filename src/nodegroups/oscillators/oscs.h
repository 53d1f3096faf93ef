// nodegroups/oscillators/: the oscillators (OSCS) with their frequency word, below the
// demodulators, which snap an oscillator to the sinc grid, and the PLLs, which steer them.
//
// The OSCS node group: one node per oscillator with its frequency setting FREQ, a 64-bit
// frequency word in the device (osc_freq_word.h). Every change of a frequency is
// handed to the modules attached to the node (the demodulator-frequency handlers), also when
// the reply FIFO has no room for its record (the callback then returns 0x4002).
//
// Ownership: the nodes belong to the device's tree, the endpoint nodes to its device state.
// Lifetime: built with each processing of the feature list; removed with the device's tree.
// Thread-safety: the create function and every callback run on the device's loop thread
//   (the build under the device tree's lock).
#pragma once

#include <cstdint>

#include "device/bringup/feature_init_map.h"
#include "device/state/ep_node.h"

namespace trlab {

// Create function of OSCS: 0x8010 unless exactly one range; builds at most 8 oscillators.
QXResult_enum createOscsEPs(impl::DeviceCore& device, DeviceStateNodeGroup* group,
                            const std::shared_ptr<TreeNode>& root, std::uint16_t version,
                            const std::shared_ptr<FeatureItem*[]>& items, std::uint32_t rangeCount);

// The frequency of the shadow word, to the requester (also PLLS/n/FREQCENTER).
QXResult_enum OscFreqReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                              std::uint16_t tagA, std::uint16_t tagB);
// A client's frequency: clamped, sinc-snapped and rounded to the nearest word, stored, sent at
// the next poll also when unchanged, echoed as set and handed to the attached modules.
QXResult_enum OscFreqWriteData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                               std::uint16_t tagA, std::uint16_t tagB, double value,
                               std::int64_t integer);
// The device's word: published and handed on only when it differs from the shadow; a
// delivery shorter than the 8-byte word is refused with 0x8010 and changes nothing.
QXResult_enum OscFreqUpdateData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                const std::uint8_t* data, std::uint32_t length);

// Hands a changed oscillator frequency (kind 91) to the node's attached modules.
void updateOscModuleEPs(const DeviceStateEPNodePtr& node, int kind, std::uint64_t word,
                        double value);

}  // namespace trlab
