// nodegroups/cpus_and_accessories/: the real-time CPUs (CPUS, with the decoder of their printed
// text) and the accessory ports (XPORTS) with their amplifiers.
//
// The CPUS node group: one node per real-time CPU with its processor load WORKLOAD, the
// user-program upload PROGRAM, the printed text OUTPUT and the user registers USERREGS/m.
// The kernel range's flag area reports the processor load and the kernel status; status
// "running" opens the device command channel, which a program upload closes again.
//
// Register ranges of the feature: control (run-control word per CPU), program (program
// memory per CPU; the stride is the largest program) and kernel (per CPU: flag area of 32
// words, then the user registers; the last 256 bytes of instance 0 are the printf window).
//
// Ownership: the nodes belong to the device's tree; the kernel record (load and OUTPUT
//   targets, printf decoder) is held by the kernel range's item callback.
// Lifetime: built with each processing of the feature list; removed with the device's tree.
// Thread-safety: the create function and every callback run on the device's loop thread.
#pragma once

#include <cstdint>

#include "device/bringup/feature_init_map.h"
#include "device/state/ep_node.h"

namespace trlab {

// Create function of CPUS (code 13): 0x8010 unless three ranges, the first two with equal
// instance counts and the third with at least one instance.
QXResult_enum createCPUsEPs(impl::DeviceCore& device, DeviceStateNodeGroup* group,
                            const std::shared_ptr<TreeNode>& root, std::uint16_t version,
                            const std::shared_ptr<FeatureItem*[]>& items, std::uint32_t rangeCount);

// User registers per CPU for a kernel range of this stride: stride / 4 - 64 words (unsigned,
// so a stride under 256 wraps), at most 64.
std::uint32_t CPUUserRegCount(std::uint32_t kernelStride);

// Bytes of the flag area at the start of each kernel instance, and of the printf window at
// the end of instance 0.
inline constexpr std::uint32_t kCPUFlagAreaBytes = 128;
inline constexpr std::uint32_t kCPUPrintfWindowBytes = 256;
// Largest register write of a program upload.
inline constexpr std::uint32_t kCPUProgramChunkBytes = 256;

QXResult_enum CPUWorkloadReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                  std::uint16_t tagA, std::uint16_t tagB);
QXResult_enum CPUWorkloadUpdateData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                    const std::uint8_t* data, std::uint32_t length);
QXResult_enum CPUProgramReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                 std::uint16_t tagA, std::uint16_t tagB);
QXResult_enum CPUProgramWriteData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                  std::uint16_t tagA, std::uint16_t tagB, const std::uint8_t* bytes,
                                  std::uint32_t length);
QXResult_enum CPUUserRegReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                 std::uint16_t tagA, std::uint16_t tagB);
QXResult_enum CPUUserRegWriteData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                  std::uint16_t tagA, std::uint16_t tagB, double value,
                                  std::int64_t integer);
QXResult_enum CPUUserRegUpdateData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                   const std::uint8_t* data, std::uint32_t length);

}  // namespace trlab
