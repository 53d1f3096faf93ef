// nodegroups/auxiliary_io/: the auxiliary inputs and outputs (AUXINS, AUXOUTS and the outputs'
// scale) and the digital I/O ports (DIOS).
//
// The AUXOUTS node group: per auxiliary output its given-out value (VALUE, read only), the
// signal it follows (OUTPUTSELECT, with DEMODSELECT sharing its select word), the scale in
// that signal's units (SCALE, see auxout_scale.h) and the offset in volts (OFFSET).
//
// Register window per output: +0 output code (0 to 65535 span -10 V to +10 V), +4 select
// word, +8 signed raw scale, +12 offset code (signed, low 24 bits).
// The EP nodes of one output find each other through their aux blocks (EPIds):
// OUTPUTSELECT {DEMODSELECT, SCALE, OFFSET}, DEMODSELECT {OUTPUTSELECT, SCALE},
// SCALE {OUTPUTSELECT, DEMODSELECT}.
//
// Ownership: the nodes belong to the device's tree and endpoint nodes; the SCALE list lives
//   in the device state.
// Lifetime: as long as the device's tree; rebuilt with it after a new feature list.
// Thread-safety: runs on the device's loop thread (the create function under the device
//   tree's lock).
#pragma once

#include "device/bringup/feature_init_map.h"

namespace trlab {

// Create function of AUXOUTS in the feature-to-group table; 0x8010 unless exactly one
// register range is given, or once 32 outputs are built (the others are left out).
QXResult_enum createAuxOutsEPs(impl::DeviceCore& device, DeviceStateNodeGroup* group,
                               const std::shared_ptr<TreeNode>& root, std::uint16_t version,
                               const std::shared_ptr<FeatureItem*[]>& items,
                               std::uint32_t rangeCount);

// Send callback that follows the node's register write with the value 1 at the PID update
// register, when the PID group has recorded one; the PID group installs it too.
QXResult_enum SendWriteWithPIDUpdate(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                     std::uint32_t address);

QXResult_enum AuxOutValueReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                  std::uint16_t tagA, std::uint16_t tagB);
QXResult_enum AuxOutValueUpdateData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                    const std::uint8_t* data, std::uint32_t length);
QXResult_enum AuxOutOutputSelectReadData(impl::DeviceCore& device,
                                         const DeviceStateEPNodePtr& node, std::uint16_t tagA,
                                         std::uint16_t tagB);
QXResult_enum AuxOutOutputSelectWriteData(impl::DeviceCore& device,
                                          const DeviceStateEPNodePtr& node, std::uint16_t tagA,
                                          std::uint16_t tagB, double value, std::int64_t integer);
QXResult_enum AuxOutOutputSelectUpdateData(impl::DeviceCore& device,
                                           const DeviceStateEPNodePtr& node,
                                           const std::uint8_t* data, std::uint32_t length);
QXResult_enum AuxOutDemodSelectReadData(impl::DeviceCore& device,
                                        const DeviceStateEPNodePtr& node, std::uint16_t tagA,
                                        std::uint16_t tagB);
QXResult_enum AuxOutDemodSelectWriteData(impl::DeviceCore& device,
                                         const DeviceStateEPNodePtr& node, std::uint16_t tagA,
                                         std::uint16_t tagB, double value, std::int64_t integer);
QXResult_enum AuxOutScaleReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                  std::uint16_t tagA, std::uint16_t tagB);
QXResult_enum AuxOutScaleWriteData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                   std::uint16_t tagA, std::uint16_t tagB, double value,
                                   std::int64_t integer);
QXResult_enum AuxOutScaleUpdateData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                    const std::uint8_t* data, std::uint32_t length);
QXResult_enum AuxOutOffsetReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                   std::uint16_t tagA, std::uint16_t tagB);
QXResult_enum AuxOutOffsetWriteData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                    std::uint16_t tagA, std::uint16_t tagB, double value,
                                    std::int64_t integer);
QXResult_enum AuxOutOffsetUpdateData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                     const std::uint8_t* data, std::uint32_t length);

// The offset code of a value in volts (limited to -2560 .. 2560, NaN as -2560) and back.
std::int32_t auxOutOffsetCode(double volts);
double auxOutOffsetVolts(std::uint32_t word);
// The output voltage of a VALUE word.
double auxOutValueVolts(std::uint32_t word);

}  // namespace trlab
