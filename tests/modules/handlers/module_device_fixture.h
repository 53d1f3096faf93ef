// Test helper: a fake device with a real device state and feature list, on which a test builds
// the few endpoints that modules follow ("GROUP/<n>/LEAF" below the device) the way node groups
// do: the group's module first, then its endpoints, which attach the modules that list them;
// then each module's node-wrapper map.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "device/bringup/create_ep.h"
#include "device/bringup/feature_list.h"
#include "device/bringup/node_wrapper.h"
#include "device/state/device_state.h"
#include "fake_device.h"
#include "feature_list_image.h"
#include "tree/dispatcher_tree.h"

namespace trlab::testing {

VERODOVE_NODE_DEFINITION(ModTestDemods, kPlain, "DEMODS", 1, 9101);
VERODOVE_NODE_DEFINITION(ModTestOscs, kPlain, "OSCS", 2, 9102);
VERODOVE_NODE_DEFINITION(ModTestStatus, kPlain, "STATUS", 3, 9103);
VERODOVE_NODE_DEFINITION(ModTestPlls, kPlain, "PLLS", 4, 9104);
VERODOVE_NODE_DEFINITION(ModTestInstance, kInstance, "", 0, 9110);
VERODOVE_NODE_DEFINITION(ModTestFlags, kPlain, "FLAGS", 0, 9111);
VERODOVE_NODE_DEFINITION(ModTestFreq, kPlain, "FREQ", 0, 9120);
VERODOVE_NODE_DEFINITION(ModTestHarmonic, kPlain, "HARMONIC", 1, 9121);
VERODOVE_NODE_DEFINITION(ModTestOscSelect, kPlain, "OSCSELECT", 2, 9122);
VERODOVE_NODE_DEFINITION(ModTestBinary, kPlain, "BINARY", 0, 9123);
VERODOVE_NODE_DEFINITION(ModTestError, kPlain, "ERROR", 0, 9124);
VERODOVE_NODE_DEFINITION(ModTestEnable, kPlain, "ENABLE", 1, 9125);
inline void ModTestDemods::describe(TreeNode&) {}
inline void ModTestOscs::describe(TreeNode&) {}
inline void ModTestStatus::describe(TreeNode&) {}
inline void ModTestPlls::describe(TreeNode&) {}
inline void ModTestInstance::describe(TreeNode&) {}
inline void ModTestFlags::describe(TreeNode&) {}
inline void ModTestFreq::describe(TreeNode&) {}
inline void ModTestHarmonic::describe(TreeNode&) {}
inline void ModTestOscSelect::describe(TreeNode&) {}
inline void ModTestBinary::describe(TreeNode&) {}
inline void ModTestError::describe(TreeNode&) {}
inline void ModTestEnable::describe(TreeNode&) {}

// A feature list announcing `oscs` oscillators and `demods` demodulators.
inline std::shared_ptr<FeatureList> moduleTestFeatureList(std::uint32_t oscs,
                                                          std::uint32_t demods) {
    const std::vector<std::uint8_t> image =
        listImage({TestFeatureRecord{3, 1, "DEMODS", {testRange(3, 0, demods)}},
                   TestFeatureRecord{4, 1, "OSCS", {testRange(4, 0, oscs)}},
                   TestFeatureRecord{0, 0, "END"}});  // a list's last record is not read
    std::vector<std::uint32_t> words(image.size() / 4);
    std::memcpy(words.data(), image.data(), words.size() * 4);
    auto list = std::make_shared<FeatureListKT5>();
    list->parseRange(words.data(), words.data() + words.size());
    return list;
}

class ModuleDeviceFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(DeviceStateCreate(device), QX_SUCCESS);
        device.featureList = moduleTestFeatureList(2, 6);
    }

    // The group of root definition G, emptied as a new build of the feature list does.
    template <class G>
    DeviceStateNodeGroup* freshGroup() {
        DispatcherTreeLocker lock(device.deviceState->tree);
        DeviceStateNodeGroup* group = DeviceStateGetNodeGroup<G>(device, lock.getNode());
        EXPECT_EQ(DeviceStateNodeGroupClear(device, group, lock.getNode()), QX_SUCCESS);
        return group;
    }

    // A node under the group's root (numbered instance node first when `instance` >= 0).
    std::shared_ptr<TreeNode> parentIn(DeviceStateNodeGroup* group, int instance) {
        if (instance < 0) {
            return group->root;
        }
        auto node = addTreeNode<ModTestInstance>(group->root);
        node->setNumber(static_cast<std::uint32_t>(instance));
        return node;
    }

    // The endpoint of definition Leaf under `parent`, with the modules that list its path.
    template <class Leaf>
    DeviceStateEPNodePtr endpoint(DeviceStateNodeGroup* group,
                                  const std::shared_ptr<TreeNode>& parent) {
        DispatcherTreeLocker lock(device.deviceState->tree);
        return DeviceStateCreateEP<Leaf>(device, group, parent, 8, 8, -1, 0, 0, -1);
    }

    // What the device engine does once every group is built.
    void installNodeWrapperMaps() {
        for (const auto& module : device.modules) {
            module->setNodeWrapperMap(buildNodeWrapperMap(&device, module->getNodePaths()));
        }
    }

    std::string devicePath() const { return "/DEV" + std::to_string(device.serial); }

    FakeDevice device{nextSerial()};
};

}  // namespace trlab::testing
