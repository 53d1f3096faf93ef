/*
 * Builds the tree branch of the accessory ports and reads the one-word values kept for them.
 * createXportsEPs makes a port node per instance and hands the CAMP and TAMP branches under it to
 * their own builders, with the same feature item and port index. The two helpers below work later,
 * on the shadow words of nodes already built, and read a word as a plain yes or no.
 */
#include "nodegroups/cpus_and_accessories/xports.h"

#include "device/device_core.h"
#include "device/state/device_state.h"
#include "device/state/shadow_word.h"
#include "device/state/value_reply.h"
#include "nodegroups/cpus_and_accessories/camp.h"
#include "nodegroups/cpus_and_accessories/tamp.h"
#include "nodegroups/node_table.h"

namespace trlab {
namespace {

constexpr NodeRow kPortRow = {.level = 0, .naming = NodeNaming::kInstance, .order = 1,
                              .kind = 319, .shortText = "Xport instance"};
constexpr NodeRow kCAmpRow = {.level = 1, .name = "CAMP", .order = 1, .kind = 320,
                              .shortText = "A QX current-amplifier connected to a Xport port."};
constexpr NodeRow kTAmpRow = {
    .level = 1, .name = "TAMP", .order = 2, .kind = 326,
    .shortText = "A QX transimpedance-amplifier connected to a Xport port."};

}  // namespace

QXResult_enum createXportsEPs(impl::DeviceCore& device, DeviceStateNodeGroup* group,
                              const std::shared_ptr<TreeNode>& root, std::uint16_t /*version*/,
                              const std::shared_ptr<FeatureItem*[]>& items,
                              std::uint32_t rangeCount) {
    if (rangeCount != 1) {
        return QX_ERROR_LENGTH;
    }
    // With exactly one range, index 0 is the one element that may be read here.
    FeatureItem* item = items[0];
    // A port costs some twenty endpoints; a broken feature list announcing millions would
    // exhaust the memory, so no more ports are built than any instrument has.
    constexpr std::uint32_t kPortsBuilt = 8;
    const std::uint32_t ports = FeatureInstancesToBuild("XPORTS", item->count, kPortsBuilt);
    for (std::uint32_t port = 0; port < ports; ++port) {
        const std::shared_ptr<TreeNode> portNode = addNodeRow(root, kPortRow);
        // Both branches are made whatever is plugged in, so the tree does not change shape with
        // the accessory.
        createCAmpEPs(device, group, addNodeRow(portNode, kCAmpRow), item, port);
        createTAmpEPs(device, group, addNodeRow(portNode, kTAmpRow), item, port);
    }
    return QX_SUCCESS;
}

bool XportIsAvailable(impl::DeviceCore& device, int epId) {
    const DeviceStateEPNodePtr node = DeviceStateEPNodesGet(device.deviceState->epNodes, epId);
    // The null test comes first because an unknown id gives no node to read a word from.
    return node && shadowWord(*node) != 0;
}

QXResult_enum XportBoolReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                std::uint16_t tagA, std::uint16_t tagB) {
    return ReturnParamValueInteger(device.outputFifo, tagA, tagB, epIdOf(node),
                                   QX_REPLY_TO_REQUESTER, shadowWord(*node) != 0 ? 1 : 0);
}

}  // namespace trlab
