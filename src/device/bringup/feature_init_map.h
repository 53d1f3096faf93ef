// The feature-to-group table as the device engine takes it: for every feature code of a
// device's feature list, which node group a record of that code builds, how many 16-byte
// register ranges it must carry, which builder creates the group and which one refreshes it
// once every group of the list exists, and the fixed order in which records are built and
// groups refreshed; and the building of one group from one record (initFeatureGroup). The
// table that names every node group's builders lies above the groups
// (nodegroups/group_table/) and is handed to each device object.
//
// Ownership: a table owns its entries, which never change.
// Lifetime: a table outlives every device object built with it.
// Thread-safety: a table is read without a lock; initFeatureGroup runs on the device's loop
//   thread and holds the device tree exclusively (DispatcherTreeLocker) while it builds.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "device/state/device_state.h"
#include "device/state/feature_map.h"
#include "foundations/qx_result.h"
#include "tree/tree_node.h"

namespace trlab {

namespace impl {
class DeviceCore;
}

// Init function of the entries without a group (group null, root empty).
using FeatureInitFunction = QXResult_enum (*)(impl::DeviceCore& device, DeviceStateNodeGroup* group,
                                              const std::shared_ptr<TreeNode>& root,
                                              std::uint16_t version, const char name[8],
                                              const std::uint8_t* payload,
                                              std::uint32_t payloadLength);
// Create function of a group: gets exactly `rangeCount` register-map items, one per range.
using FeatureCreateFunction = QXResult_enum (*)(
    impl::DeviceCore& device, DeviceStateNodeGroup* group, const std::shared_ptr<TreeNode>& root,
    std::uint16_t version, const std::shared_ptr<FeatureItem*[]>& items, std::uint32_t rangeCount);
// Refresh function of a group: gets the kinds of the groups built in this processing.
using FeatureRefreshFunction = QXResult_enum (*)(impl::DeviceCore& device,
                                                 const std::shared_ptr<TreeNode>& root,
                                                 const std::shared_ptr<int[]>& createdKinds,
                                                 std::uint32_t createdCount);

// The entry of a code without a node group, and the base of every entry.
class FeatureInitMapEntryBase {
  public:
    FeatureInitMapEntryBase(std::uint32_t code, std::uint32_t rangeCount,
                            FeatureInitFunction initFunction)
        : code(code), rangeCount(rangeCount), initFunction(initFunction) {}
    virtual ~FeatureInitMapEntryBase() = default;

    // Kind of the group root; 0 without a group.
    virtual NodeKind_enum getGroupKind() const { return 0; }
    virtual FeatureCreateFunction getCreateFunction() const { return nullptr; }
    virtual FeatureRefreshFunction getRefreshFunction() const { return nullptr; }
    // The group's record, made together with its root under `deviceNode` when there is none.
    virtual DeviceStateNodeGroup* getNodeGroup(impl::DeviceCore& /*device*/,
                                               const std::shared_ptr<TreeNode>& /*deviceNode*/) {
        return nullptr;
    }

    const std::uint32_t code;
    const std::uint32_t rangeCount;
    const FeatureInitFunction initFunction;
    const bool resetGroup = true;
};

// The entry of a group whose root is built from node definition Def.
template <class Def>
class FeatureInitMapEntry : public FeatureInitMapEntryBase {
  public:
    FeatureInitMapEntry(std::uint32_t code, std::uint32_t rangeCount,
                        FeatureCreateFunction createFunction,
                        FeatureRefreshFunction refreshFunction)
        : FeatureInitMapEntryBase(code, rangeCount, nullptr),
          createFunction(createFunction),
          refreshFunction(refreshFunction) {}

    NodeKind_enum getGroupKind() const override { return Def::kind; }
    FeatureCreateFunction getCreateFunction() const override { return createFunction; }
    FeatureRefreshFunction getRefreshFunction() const override { return refreshFunction; }
    DeviceStateNodeGroup* getNodeGroup(impl::DeviceCore& device,
                                       const std::shared_ptr<TreeNode>& deviceNode) override {
        return DeviceStateGetNodeGroup<Def>(device, deviceNode);
    }

    const FeatureCreateFunction createFunction;
    const FeatureRefreshFunction refreshFunction;
};

// A feature-to-group table: the engine builds a device's groups from the one it is handed.
struct FeatureInitMap {
    std::vector<std::shared_ptr<FeatureInitMapEntryBase>> entries;  // codes are unique
    // The codes in the order records are built and groups refreshed.
    std::vector<std::uint16_t> processingOrder;

    // The entry of a code, or null.
    std::shared_ptr<FeatureInitMapEntryBase> find(std::uint32_t code) const;
};

// Builds the group of `entry` from one record: resets the group, runs the init function, or
// enters the record's first rangeCount ranges into the register map and the group and calls
// the create function. 0, or the code of the failing step (0x8010 for a payload shorter
// than rangeCount ranges). Exceptions of builders pass out.
QXResult_enum initFeatureGroup(impl::DeviceCore& device,
                               const std::shared_ptr<FeatureInitMapEntryBase>& entry,
                               std::uint16_t version, const char name[8],
                               const std::uint8_t* payload, std::uint32_t payloadLength);

// Init function of code 1: 0 when the payload holds a word, else 0x8010.
QXResult_enum requirePayloadWord(impl::DeviceCore& device, DeviceStateNodeGroup* group,
                                 const std::shared_ptr<TreeNode>& root, std::uint16_t version,
                                 const char name[8], const std::uint8_t* payload,
                                 std::uint32_t payloadLength);

// How many of `announced` instances a group builds when its tables hold `capacity`: the
// smaller number; instances beyond the tables are logged and left out.
std::uint32_t FeatureInstancesToBuild(const char* groupName, std::uint32_t announced,
                                      std::uint32_t capacity);

}  // namespace trlab
