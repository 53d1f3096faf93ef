/*
 * Builds the two readable endpoints of a device's feature group and keeps the device flags current
 * from the group's register block. The create function installs the item callback, then queues the
 * request for the block; an accepted delivery stores the flags and passes the control word on to
 * the DEVTYPE update. Serial reads answer from the device object and type reads from the stored
 * flags, so neither waits for a register access. A changed type goes out to subscribers.
 */
#include "device/bringup/feature_nodes.h"

#include <cstdio>
#include <string>

#include "device/bringup/create_ep.h"
#include "device/bringup/group_roots.h"
#include "device/device_core.h"
#include "device/state/value_reply.h"
#include "tree/node_definition.h"
#include "tree/value_record.h"

namespace trlab::NodeDefs::KT5::FeaturesNodes {

VERODOVE_NODE_DEFINITION(Serial, kPlain, "SERIAL", 1, 35);
VERODOVE_NODE_DEFINITION(DevType, kPlain, "DEVTYPE", 2, 36);

void Serial::describe(TreeNode& node) {
    node.setProperty("short", "Node providing the serial number of the device.");
    node.setProperty("read", "byte array");
}

void DevType::describe(TreeNode& node) {
    node.setProperty("short", "Node providing a string about the type of device.");
    node.setProperty("read", "byte array");
}

}  // namespace trlab::NodeDefs::KT5::FeaturesNodes

namespace trlab {
namespace {

// The shift brings the top two bits down and the lower six have no effect: 0x80 gives 2 ("KT5IS"),
// 0x7F gives 1 ("KT5LI").
std::uint32_t typeIndexOf(std::uint8_t firstByte) {
    return (firstByte >> 6) & 0x3u;
}

// Shared by the read and the update path, which differ in tags and reply flag. The length sent is
// that of the characters, without a terminating zero.
QXResult_enum answerName(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                         std::uint16_t tagA, std::uint16_t tagB, std::uint16_t flag,
                         std::uint32_t index) {
    const std::string name = deviceTypeName(index);
    return ReturnParamValueByteArray(device.outputFifo, tagA, tagB,
                                     static_cast<std::uint32_t>(node->epId), flag,
                                     reinterpret_cast<const std::uint8_t*>(name.data()),
                                     static_cast<std::uint32_t>(name.size()));
}

}  // namespace

const char* deviceTypeName(std::uint32_t index) {
    static const char* const kNames[4] = {"DEFAULT", "KT5LI", "KT5IS", "UNKNOWN"};
    // The mask keeps the lookup inside the four entries: an index of 5 reads entry 1.
    return kNames[index & 0x3u];
}

QXResult_enum createFeaturesEPs(impl::DeviceCore& device, DeviceStateNodeGroup* group,
                                const std::shared_ptr<TreeNode>& root, std::uint16_t /*version*/,
                                const std::shared_ptr<FeatureItem*[]>& items,
                                std::uint32_t rangeCount) {
    namespace Defs = NodeDefs::KT5::FeaturesNodes;
    // Only items[0] is wired below. The check comes before any endpoint is created, so a refusal
    // leaves nothing half built.
    if (rangeCount != 1) {
        return QX_ERROR_LENGTH;
    }
    FeatureItem* item = items[0];
    DeviceStateEPNodePtr serial =
        DeviceStateCreateEP<Defs::Serial>(device, group, root, 0, 0, item, 0, 0, -1);
    serial->readData = FeaturesSerialReadData;

    DeviceStateEPNodePtr devType =
        DeviceStateCreateEP<Defs::DevType>(device, group, root, 4, 0, item, 0, 0, -1);
    devType->readData = FeaturesDevTypeReadData;
    devType->updateData = FeaturesDevTypeUpdateData;
    // These four bytes hold the last type index taken over, starting at "DEFAULT". A first
    // delivery with index 0 therefore publishes nothing, while one with index 2 does.
    writeLE<std::uint32_t>(devType->bytes.data(), 0);

    // The callback captures the EPId instead of the node pointer and looks the node up on each
    // delivery, so a node that is gone is simply not found.
    const int devTypeEPId = devType->epId;
    item->callback = [devTypeEPId](impl::DeviceCore& d, FeatureItem* i, std::uint32_t address,
                                   std::uint32_t instance, const std::uint8_t* data,
                                   std::uint32_t length) {
        return onFeaturesBlockData(d, i, address, instance, data, length, devTypeEPId);
    };
    // Requested last, when the callback and both nodes are in place to take the answer.
    device.queueRequestData(item->base, item->stride);
    return QX_SUCCESS;
}

QXResult_enum onFeaturesBlockData(impl::DeviceCore& device, FeatureItem* item,
                                  std::uint32_t address, std::uint32_t /*instance*/,
                                  const std::uint8_t* data, std::uint32_t length, int devTypeEPId) {
    // The exact length also guarantees that the control word fits, since 52 + 8 = 60.
    if (address != item->base || length != kFeaturesBlockLength) {
        return QX_SUCCESS;
    }
    const std::uint8_t* word = data + kFeatureControlWordOffset;
    // Stored before the node checks, so the flags are current even without a DEVTYPE node to
    // notify. Little-endian order puts the word's first byte in bits 7-0, where the type read
    // looks for it.
    device.deviceFlags = readLE<std::uint64_t>(word);
    if (devTypeEPId < 0 || !device.deviceState) {
        return QX_SUCCESS;
    }
    DeviceStateEPNodePtr node = DeviceStateEPNodesGet(device.deviceState->epNodes, devTypeEPId);
    if (!node || !node->updateData) {
        return QX_SUCCESS;
    }
    return node->updateData(device, node, word, 8);
}

QXResult_enum FeaturesSerialReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                     std::uint16_t tagA, std::uint16_t tagB) {
    char text[32];
    // The count excludes the terminating zero and becomes the reply's length: serial 1234 sends
    // four bytes. A count as large as the buffer would mean cut-off text and is refused.
    const int n = std::snprintf(text, sizeof text, "%u", static_cast<unsigned>(device.serial));
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof text) {
        return QX_ERROR_LENGTH;
    }
    return ReturnParamValueByteArray(device.outputFifo, tagA, tagB,
                                     static_cast<std::uint32_t>(node->epId), QX_REPLY_TO_REQUESTER,
                                     reinterpret_cast<const std::uint8_t*>(text),
                                     static_cast<std::uint32_t>(n));
}

QXResult_enum FeaturesDevTypeReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                      std::uint16_t tagA, std::uint16_t tagB) {
    const std::uint32_t index = typeIndexOf(static_cast<std::uint8_t>(device.deviceFlags & 0xFF));
    return answerName(device, node, tagA, tagB, QX_REPLY_TO_REQUESTER, index);
}

QXResult_enum FeaturesDevTypeUpdateData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                        const std::uint8_t* data, std::uint32_t length) {
    if (length != 8 || node->bytes.size() < 4) {
        return QX_ERROR_LENGTH;
    }
    const std::uint32_t index = typeIndexOf(data[0]);
    // A repeated index ends here, so subscribers hear of changes only. With 1 stored, a first byte
    // of 0x40 is silent, while 0x80 stores 2 and publishes "KT5IS".
    if (index == readLE<std::uint32_t>(node->bytes.data())) {
        return QX_SUCCESS;
    }
    writeLE<std::uint32_t>(node->bytes.data(), index);
    return answerName(device, node, 0, kNoRequester, QX_REPLY_TO_SUBSCRIBERS, index);
}

}  // namespace trlab
