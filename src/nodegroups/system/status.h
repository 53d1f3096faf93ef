// The STATUS node group: the device's running timestamp, its flag word with one 0/1 node per
// flag, the fill level of its transmit FIFO, the extremes of the two signal-input converters
// over the last 100 ms, and the echo test pair ECHOWRITE / ECHOREAD. Building it makes (or
// keeps) the device's lock handler, which adds the PLLs' lock bits to the flag word.
//
// Apart from one read of the echo register after the build, the device pushes every status
// register on its own; the flag nodes have no register and follow FLAGS/BINARY.
//
// Ownership: the nodes belong to the device's tree, the endpoint nodes to its device state;
//   the ECHOWRITE node owns its echo queue.
// Lifetime: built with each processing of the feature list; removed with the device's tree.
// Thread-safety: the create function and every callback run on the device's loop thread
//   (the build under the device tree's lock).
#pragma once

#include "device/bringup/feature_init_map.h"
#include "device/state/ep_node.h"

namespace trlab {

// Create function of STATUS (code 11): 0x8010 unless exactly one range.
QXResult_enum createStatusEPs(impl::DeviceCore& device, DeviceStateNodeGroup* group,
                              const std::shared_ptr<TreeNode>& root, std::uint16_t version,
                              const std::shared_ptr<FeatureItem*[]>& items,
                              std::uint32_t rangeCount);

QXResult_enum StatusTimeReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                 std::uint16_t tagA, std::uint16_t tagB);
QXResult_enum StatusTimeUpdateData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                   const std::uint8_t* data, std::uint32_t length);
QXResult_enum StatusFlagsBinaryUpdateData(impl::DeviceCore& device,
                                          const DeviceStateEPNodePtr& node,
                                          const std::uint8_t* data, std::uint32_t length);
QXResult_enum StatusFlagsBinaryWriteData(impl::DeviceCore& device,
                                         const DeviceStateEPNodePtr& node, std::uint16_t tagA,
                                         std::uint16_t tagB, double value, std::int64_t integer);
QXResult_enum StatusFifoLevelReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                      std::uint16_t tagA, std::uint16_t tagB);
QXResult_enum StatusFifoLevelUpdateData(impl::DeviceCore& device,
                                        const DeviceStateEPNodePtr& node, const std::uint8_t* data,
                                        std::uint32_t length);
QXResult_enum StatusAdcReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                std::uint16_t tagA, std::uint16_t tagB);
// Publishes the extremes that changed and hands them to the modules of the node, then tells
// those modules that the block ending at the last STATUS/TIME is in (kModuleStatusBlockEnd).
QXResult_enum StatusAdcUpdateData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                  const std::uint8_t* data, std::uint32_t length);

// The echo pair: a client's value is queued and written to the device one at a time; the
// device's echo releases the next one.
QXResult_enum StatusEchoWriteWriteData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                       std::uint16_t tagA, std::uint16_t tagB, double value,
                                       std::int64_t integer);
QXResult_enum StatusEchoWriteSendWrite(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                       std::uint32_t address);
QXResult_enum StatusEchoReadUpdateData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                       const std::uint8_t* data, std::uint32_t length);

// The converter extremes arrive in units of 64 LSB as signed bytes; modules get them as a
// fraction of full scale (127 is 1.0).
inline constexpr double kAdcExtremeScale = 0.007874015748031496;
// The transmit FIFO's level byte: 255 is 100 %.
inline constexpr double kFifoLevelScale = 0.39215686274509803;

}  // namespace trlab
