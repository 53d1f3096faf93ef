/*
 * Checks how the error values of two PLLs become lock bits in the device's flag word. The plain
 * tests feed enables, errors and device words to one handler, which merges its two lock bits into
 * the word and marks it for writing when it changes. The device test builds STATUS and PLLS node
 * groups around a handler, so errors arrive through PLL nodes and the merged word comes back
 * through the flag node's write callback. The answer to a device report and the periodic update
 * must both carry the current lock state.
 */
#include "modules/handlers/kt5_lock_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "modules/handlers/module_device_fixture.h"
#include "modules/module_calls.h"
#include "modules/module_param_ids.h"
#include "modules/recording_node_wrapper.h"

namespace trlab {
namespace {

using ::testing::ElementsAre;

constexpr std::int64_t kBit20 = 0x100000;
constexpr std::int64_t kBit21 = 0x200000;

std::vector<double> repeat(int count, double value) { return std::vector<double>(count, value); }
std::vector<double> operator+(std::vector<double> a, const std::vector<double>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct LockCase {
    const char* name;
    bool enable0;
    bool enable1;
    std::vector<double> errors0;
    std::vector<double> errors1;
    std::int64_t deviceWord;
    std::int64_t published;
};

TEST(LockHandlerTest, RmsOfTheLast16ErrorsBelow20SetsTheLockBits) {
    // Lock needs sqrt(sum of squares / 16) below 20. Eight 25s and eight 10s give sqrt(5800 / 16)
    // = 19.04. Fifteen zeros still leave one initial 180, giving 180 / 4 = 45. After sixteen 19s,
    // the 1000 pushes out one 19 and raises the RMS to about 251.
    const LockCase cases[] = {
        {"16 x 19.9 locks PLL 0", true, false, repeat(16, 19.9), {}, 0, kBit20},
        {"16 x 20.0 is not below 20", true, false, repeat(16, 20.0), {}, 0, 0},
        {"RMS 19.04 of 8 x 25 and 8 x 10", true, false, repeat(8, 25.0) + repeat(8, 10.0), {}, 0,
         kBit20},
        {"only the last 16 count", true, false, repeat(16, 19.0) + repeat(1, 1000.0), {}, 0, 0},
        {"old errors pushed out", true, false, repeat(5, 1000.0) + repeat(16, 1.0), {}, 0, kBit20},
        {"initial 180s need 16 values", true, false, repeat(15, 0.0), {}, 0, 0},
        {"PLL 1 locks bit 21", false, true, {}, repeat(16, 3.0), 0, kBit21},
        {"disabled PLL 1 takes no errors", false, false, {}, repeat(16, 3.0), 0, 0},
        {"the handler owns bits 20 and 21", false, false, {}, {}, kBit20 | kBit21, 0},
        {"other bits are the device's", true, false, repeat(16, 1.0), {}, 5, kBit20 | 5},
        {"both locked", true, true, repeat(16, 1.0), repeat(16, 2.0), -1,
         -1},  // all bits set, both lock bits from the handler
    };
    for (const LockCase& c : cases) {
        SCOPED_TRACE(c.name);
        Kt5LockHandler handler("DEV3", 0, nullptr);
        // Enables go first, because a disabled PLL discards the errors sent to it.
        handler.setParamBool(kModulePllEnable, 0, 0, c.enable0);
        handler.setParamBool(kModulePllEnable, 0, 1, c.enable1);
        for (double e : c.errors0) {
            EXPECT_EQ(handler.setParamDouble(kModulePllError, 0, 0, e),
                      (ModuleDouble{true, e}));
        }
        for (double e : c.errors1) {
            EXPECT_EQ(handler.setParamDouble(kModulePllError, 0, 1, e),
                      (ModuleDouble{c.enable1, c.enable1 ? e : 0.0}));
        }
        EXPECT_EQ(handler.setParamInt64(kModuleStatusFlags, 0, 0, c.deviceWord).second,
                  c.published);
        EXPECT_EQ(handler.getParamInt64(kModuleStatusFlags, 0).second, c.published);
    }
}

TEST(LockHandlerTest, DisablingKeepsTheHistoryAndTheWordIsWrittenOncePerChange) {
    Kt5LockHandler handler("dev3", 0, nullptr);
    std::vector<testing::NodeWrite> writes;
    handler.setNodeWrapperMap(testing::recordingMap({"/DEV3/STATUS/FLAGS/BINARY"}, writes));

    handler.updateDeviceNodes();
    EXPECT_TRUE(writes.empty());  // nothing changed yet

    EXPECT_EQ(handler.setParamBool(kModulePllEnable, 0, 0, true), (ModuleBool{true, true}));
    EXPECT_EQ(handler.setParamBool(kModulePllEnable, 0, 0, true), (ModuleBool{false, true}));
    for (int i = 0; i < 16; ++i) {
        // Errors 4 to 19 fill the whole history; their RMS is sqrt(2456 / 16) = 12.4, so PLL 0
        // locks.
        handler.setParamDouble(kModulePllError, 0, 0, 4.0 + i);
    }
    EXPECT_EQ(handler.getParamDouble(kModulePllError, 0), (ModuleDouble{true, 19.0}));
    EXPECT_EQ(handler.getParamDouble(kModulePllError, 7), (ModuleDouble{true, 180.0}));
    EXPECT_EQ(handler.setParamDouble(kModulePllError, 0, 2, 1.0), (ModuleDouble{false, 0.0}));
    // Disabling takes the lock bit away at once, though the errors stay stored.
    handler.setParamBool(kModulePllEnable, 0, 0, false);
    EXPECT_EQ(handler.getParamInt64(kModuleStatusFlags, 0).second, 0);
    // Locked and unlocked again before the update: the change stays marked.
    handler.updateDeviceNodes();
    // The second update finds nothing marked, so the two calls together write once.
    handler.updateDeviceNodes();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].integer, 0);

    handler.setParamBool(kModulePllEnable, 0, 0, true);  // the kept history: locked at once
    // No new errors were sent; the stored RMS of 12.4 sets bit 20, which is merged with the
    // device's 2.
    EXPECT_EQ(handler.setParamInt64(kModuleStatusFlags, 0, 0, 2), (ModuleInt64{true, kBit20 | 2}));
    handler.updateDeviceNodes();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[1].path, "/DEV3/STATUS/FLAGS/BINARY");
    EXPECT_EQ(writes[1].integer, kBit20 | 2);
    // The update cleared the change mark, hence false with the same word.
    EXPECT_EQ(handler.getParamInt64(kModuleStatusFlags, 0), (ModuleInt64{false, kBit20 | 2}));
    EXPECT_EQ(handler.setParamInt64(kModuleAdcMin, 0, 0, 2), (ModuleInt64{false, 0}));
}

// The lock handler on a device whose STATUS and PLLS groups are built the way the feature-list
// processing builds them, once per processing.
class LockDeviceTest : public testing::ModuleDeviceFixture {
  protected:
    void processFeatureList() {
        DeviceStateNodeGroup* status = freshGroup<testing::ModTestStatus>();
        installDeviceModule<Kt5LockHandler>(device, 0);
        auto flagsParent = addTreeNode<testing::ModTestFlags>(status->root);
        flags = endpoint<testing::ModTestBinary>(status, flagsParent);
        // Ignores the number it is given and asks the handler for the merged word, which lands in
        // published.
        flags->writeNumber = [this](impl::DeviceCore&, const DeviceStateEPNodePtr& node,
                                    std::uint16_t, std::uint16_t, double, std::int64_t) {
            return getSingleModuleInt64(node->modules, kModuleStatusFlags, 0, published);
        };
        DeviceStateNodeGroup* plls = freshGroup<testing::ModTestPlls>();
        // Without clearing, errors[1] and enables[1] would still be nodes from the first
        // processing after the second one.
        errors.clear();
        enables.clear();
        for (int p = 0; p < 2; ++p) {
            auto unit = parentIn(plls, p);
            errors.push_back(endpoint<testing::ModTestError>(plls, unit));
            enables.push_back(endpoint<testing::ModTestEnable>(plls, unit));
        }
        installNodeWrapperMaps();
    }

    // What the STATUS group does when the device reports its flag word.
    QXResult_enum deviceReports(std::int64_t word) {
        // Hands the word to the handler before reading, so published holds the device's bits plus
        // the current lock bits.
        setModulesInt64(flags->modules, kModuleStatusFlags, 0, 0, word);
        return getSingleModuleInt64(flags->modules, kModuleStatusFlags, 0, published);
    }

    DeviceStateEPNodePtr flags;
    std::vector<DeviceStateEPNodePtr> errors;
    std::vector<DeviceStateEPNodePtr> enables;
    std::int64_t published = -1;
};

TEST_F(LockDeviceTest, AFeatureListProcessedTwiceLeavesOneHandlerForTheFlagWord) {
    processFeatureList();
    processFeatureList();
    // The second processing must replace the handler; two of them would compete for the same flag
    // word.
    ASSERT_EQ(device.modules.size(), 1u);
    EXPECT_THAT(flags->modules, ElementsAre(device.modules[0]));
    EXPECT_THAT(errors[1]->modules, ElementsAre(device.modules[0]));
    EXPECT_EQ(device.modules[0]->getNodePaths().front(), devicePath() + "/STATUS/FLAGS/BINARY");

    // 0x41 has bits 20 and 21 clear and no PLL is locked, so it passes unchanged.
    EXPECT_EQ(deviceReports(0x41), QX_SUCCESS);
    EXPECT_EQ(published, 0x41);

    // PLL 1 locks: the next periodic update republishes the word through the node.
    setModulesBool(enables[1]->modules, kModulePllEnable, 0, 1, true);
    // Sixteen values push out all the initial 180s; fewer would keep the RMS at 45 or more.
    for (int i = 0; i < 16; ++i) {
        setModulesDouble(errors[1]->modules, kModulePllError, 0, 1, 0.5);
    }
    updateModulesDeviceNodes(device.modules);
    EXPECT_EQ(published, 0x41 | kBit21);
    // The device word lacks bit 21, yet the bit stays set, since the lock state belongs to the
    // handler.
    EXPECT_EQ(deviceReports(0x40), QX_SUCCESS);
    EXPECT_EQ(published, 0x40 | kBit21);
}

}  // namespace
}  // namespace trlab
