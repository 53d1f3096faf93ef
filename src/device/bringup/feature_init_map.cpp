/*
 * Turns one feature record into a node group while holding the device tree's lock.
 * initFeatureGroup gets the group from the table entry, resets it, and then either hands the raw
 * payload to the entry's init function or converts its 16-byte ranges into register-map items for
 * the create function. A failing step is thrown as a private type and leaves as a result code;
 * other exceptions pass through to the caller.
 */
#include "device/bringup/feature_init_map.h"

#include <cstring>
#include <string>

#include "device/device_core.h"
#include "device/device_log.h"
#include "tree/dispatcher_tree.h"
#include "tree/value_record.h"

namespace trlab {
namespace {

// A failing build step; caught at the end of initFeatureGroup.
struct BuildFailed {
    QXResult_enum result;
};

// Lets the build steps stand as a plain sequence. Call it only inside the try block of
// initFeatureGroup, the one place that catches BuildFailed.
void check(QXResult_enum result) {
    if (result != QX_SUCCESS) {
        throw BuildFailed{result};
    }
}

}  // namespace

std::shared_ptr<FeatureInitMapEntryBase> FeatureInitMap::find(std::uint32_t code) const {
    for (const auto& entry : entries) {
        if (entry->code == code) {
            return entry;
        }
    }
    return nullptr;
}

// The most instances one register range of a feature record is mapped and built with; no
// instrument comes near it.
constexpr std::uint32_t kMaxInstancesPerRange = 256;

QXResult_enum initFeatureGroup(impl::DeviceCore& device,
                               const std::shared_ptr<FeatureInitMapEntryBase>& entry,
                               std::uint16_t version, const char name[8],
                               const std::uint8_t* payload, std::uint32_t payloadLength) {
    DeviceState& state = *device.deviceState;
    // Held until the function returns, so the init and create functions run under this lock.
    DispatcherTreeLocker locker(state.tree);
    const std::shared_ptr<TreeNode>& deviceNode = locker.getNode();
    try {
        const NodeKind_enum kind = entry->getGroupKind();
        DeviceStateNodeGroup* group = nullptr;
        std::shared_ptr<TreeNode> root;
        if (kind != 0) {
            group = entry->getNodeGroup(device, deviceNode);
            root = group->root;
            // The reset has to precede the loop below, which registers the new rows in the same
            // group.
            if (entry->resetGroup) {
                check(DeviceStateNodeGroupClear(device, group, deviceNode));
            }
        }
        // An init function gets the payload before its length has been tested, so it must do that
        // itself, as requirePayloadWord does.
        if (entry->initFunction != nullptr) {
            check(entry->initFunction(device, group, root, version, name, payload, payloadLength));
            return QX_SUCCESS;
        }
        const FeatureCreateFunction create = entry->getCreateFunction();
        if (create == nullptr || kind == 0) {
            return QX_SUCCESS;
        }
        const std::uint32_t rangeCount = entry->rangeCount;
        std::shared_ptr<FeatureItem*[]> items(new FeatureItem*[rangeCount]());
        // The product is formed in 64 bits so that it cannot wrap. An entry with 3 ranges needs 48
        // bytes; what a longer payload holds beyond them is not read.
        if (payloadLength < static_cast<std::uint64_t>(rangeCount) * 16) {
            return QX_ERROR_LENGTH;
        }
        check(FeatureMapReserve(&state.featureMap, static_cast<int>(rangeCount)));
        // The 8 name bytes need not end in a zero, hence the bounded length. For a name of blanks
        // only the search gives npos, and npos + 1 is 0, so the whole text is erased.
        std::string groupName(name, ::strnlen(name, 8));
        groupName.erase(groupName.find_last_not_of(' ') + 1);
        for (std::uint32_t i = 0; i < rangeCount; ++i) {
            const std::uint8_t* range = payload + 16 * i;
            // Every instance becomes nodes; a broken list announcing millions would exhaust
            // the memory before any group could check its own tables.
            const std::uint32_t count = FeatureInstancesToBuild(
                groupName.c_str(), readLE<std::uint32_t>(range + 12), kMaxInstancesPerRange);
            FeatureItem* item = nullptr;
            // The words of a range are base, word1, stride and count, but the map takes them as
            // base, count, stride, word1. The count is the capped one: 1000 announced instances
            // are entered as 256.
            check(FeatureMapInsert(&state.featureMap, readLE<std::uint32_t>(range), count,
                                   readLE<std::uint32_t>(range + 8),
                                   readLE<std::uint32_t>(range + 4), name, &item));
            items[i] = item;
            check(DeviceStateNodeGroupRegisterRow(device, group, item));
        }
        check(create(device, group, root, version, items, rangeCount));
    } catch (const BuildFailed& failed) {
        return failed.result;
    }
    return QX_SUCCESS;
}

QXResult_enum requirePayloadWord(impl::DeviceCore& /*device*/, DeviceStateNodeGroup* /*group*/,
                                 const std::shared_ptr<TreeNode>& /*root*/,
                                 std::uint16_t /*version*/, const char* /*name*/,
                                 const std::uint8_t* /*payload*/, std::uint32_t payloadLength) {
    return payloadLength >= 4 ? QX_SUCCESS : QX_ERROR_LENGTH;
}

std::uint32_t FeatureInstancesToBuild(const char* groupName, std::uint32_t announced,
                                      std::uint32_t capacity) {
    if (announced <= capacity) {
        return announced;
    }
    // With 300 announced and a capacity of 256, 256 are built and 44 reported; the subtraction
    // cannot wrap because announced is the larger number here.
    deviceLog(logging::error) << "Feature " << groupName << " announces " << announced
                              << " instances, only " << capacity << " can be built; the other "
                              << announced - capacity << " are left out.";
    return capacity;
}

}  // namespace trlab
