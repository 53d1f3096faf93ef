// A fake device with a device state, a command channel and helpers to build one node group
// from register ranges, as the feature-list processing would.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "device/bringup/feature_init_map.h"
#include "device/state/device_command.h"
#include "device/state/device_poll.h"
#include "device/state/device_state.h"
#include "device/state/value_reply.h"
#include "fake_device.h"
#include "node_client.h"
#include "tree/dispatcher_tree.h"

namespace trlab::testing {

struct RangeSpec {
    std::uint32_t base;
    std::uint32_t count;
    std::uint32_t stride;
};

class GroupFixture : public ::testing::Test {
  protected:
    static constexpr std::uint32_t kCodeAddress = 0x9000;
    static constexpr std::uint32_t kDataAddress = 0xA000;

    void SetUp() override {
        ASSERT_EQ(DeviceStateCreate(device), QX_SUCCESS);
        const std::uint32_t words[8] = {kCodeAddress, 0, 8, 1, kDataAddress, 0, 64, 1};
        ASSERT_EQ(
            initDeviceCommandChannel(device, nullptr, nullptr, 1, "CMDCHAN ",
                                     reinterpret_cast<const std::uint8_t*>(words), sizeof words),
            QX_SUCCESS);
        device.ops.clear();
        drainReplies(device);
    }

    // Maps the ranges and calls `create` for the group of Def under the tree lock, with the
    // feature record's version.
    template <class Def>
    QXResult_enum build(FeatureCreateFunction create, const std::vector<RangeSpec>& ranges,
                        const char* name = "GROUP   ", std::uint16_t version = 1) {
        auto items = std::shared_ptr<FeatureItem*[]>(new FeatureItem*[ranges.size() + 1]);
        for (std::size_t i = 0; i < ranges.size(); ++i) {
            FeatureItem* item = nullptr;
            EXPECT_EQ(FeatureMapInsert(&device.deviceState->featureMap, ranges[i].base,
                                       ranges[i].count, ranges[i].stride, 0, name, &item),
                      QX_SUCCESS);
            items[i] = item;
        }
        DispatcherTreeLocker locker(device.deviceState->tree);
        DeviceStateNodeGroup* group = DeviceStateGetNodeGroup<Def>(device, locker.getTree()->node);
        groupRoot = group->root;
        return create(device, group, group->root, version, items,
                      static_cast<std::uint32_t>(ranges.size()));
    }

    // Register writes at an address, in order.
    std::vector<OutOp> writesAt(std::uint32_t address) const {
        std::vector<OutOp> found;
        for (const OutOp& op : device.ops) {
            if (op.kind == OutOp::kWrite && op.address == address) {
                found.push_back(op);
            }
        }
        return found;
    }

    // The codes of the device commands sent so far.
    std::vector<std::uint32_t> sentCommands() const {
        std::vector<std::uint32_t> codes;
        for (const OutOp& op : writesAt(kCodeAddress)) {
            codes.push_back(op.word());
        }
        return codes;
    }

    QXResult_enum answerCommand(const std::vector<std::uint8_t>& bytes) {
        return DeviceStateUpdateRegisters(device, kDataAddress,
                                          static_cast<std::uint32_t>(bytes.size()), bytes.data());
    }

    // The device answers every read asked for so far (as it does right after a group is
    // built), so later deliveries count as the device's own changes, not stale read answers.
    void answerOutstandingReads() {
        for (const auto& [epId, node] : device.deviceState->epNodes.nodes) {
            if ((node->flags & (kEPNodeReadWanted | kEPNodeReadRequested)) != 0) {
                DeviceStateReadDone(device, epId);
            }
        }
    }

    // Fills the reply FIFO: every record after this finds no room.
    void fillReplies() {
        while (ReturnParamValueInteger(device.outputFifo, 0, 0, 1, 0, 0) == QX_SUCCESS) {
        }
    }

    void expireCommand() {
        device.advance(std::chrono::seconds(6));
        DeviceStateRunTimers(device, device.now());
    }

    FakeDevice device{nextSerial()};
    std::shared_ptr<TreeNode> groupRoot;
};

}  // namespace trlab::testing
