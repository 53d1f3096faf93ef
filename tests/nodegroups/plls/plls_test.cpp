// The PLLS group: its tree per feature version, demodulators 6 and 7 as "DEMODS67", initial
// values, the settings' echoes and register words, device updates (short ones refused, the
// error published on every delivery and handed to the modules), the refresh of every PLL's
// input selection and a device without inputs or without demodulators.
#include "nodegroups/plls/plls.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <variant>

#include "device/bringup/group_roots.h"
#include "device/state/device_poll.h"
#include "device/state/value_reply.h"
#include "modules/handlers/kt5_lock_handler.h"
#include "modules/module_list.h"
#include "modules/module_param_ids.h"
#include "nodegroups/group_fixture.h"
#include "nodegroups/plls/pll_settings.h"
#include "support/stub_module.h"

namespace trlab::testing {
namespace {

// PLL n's registers start at 0x3000 + n * 0x100, and the demodulators at 0x5000 use the same
// spacing. Demodulators 6 and 7 therefore lie at 0x5600 and 0x5700.
constexpr std::uint32_t kPllBase = 0x3000;
constexpr std::uint32_t kPllStride = 0x100;
constexpr std::uint32_t kDemodBase = 0x5000;
constexpr std::uint32_t kDemodStride = 0x100;
const double kNaN = std::nan("");

// The order counts, because leavesOf returns the children as they stand in the tree and the
// vectors are compared whole. The last two entries come from demodulators 6 and 7, so a PLL
// without such a demodulator has size() - 2 = 19 leaves.
const std::vector<std::string> kFullLeaves = {
    "ADCSELECT",   "AUTOCENTER",       "FREQCENTER",   "RATE",    "FREQRANGE", "ENABLE",
    "ERROR",       "AUTOTIMECONSTANT", "TIMECONSTANT", "AUTOPID", "P",         "I",
    "D",           "FREQDELTA",        "ADCTHRESHOLD", "AUXAVG",  "SETPOINT",  "OSCSELECT",
    "DEMODSELECT", "HARMONIC",         "ORDER"};
// Eleven leaves of the full list are gone, among them the gains, the time constant and the
// setpoint; the remaining ones keep their relative order.
const std::vector<std::string> kReducedLeaves = {
    "ADCSELECT",    "FREQCENTER", "RATE",        "ENABLE",   "ERROR",
    "ADCTHRESHOLD", "OSCSELECT",  "DEMODSELECT", "HARMONIC", "ORDER"};

// Records what the PLL nodes hand to the modules.
class RecordingModule : public StubModule {
  public:
    using StubModule::StubModule;
    // Both kinds of call are kept in one record, so a bool arrives as 1.0 or 0.0 and the order
    // between error and enable calls can be checked.
    struct Call {
        int kind;
        std::uint64_t instance, subInstance;
        double value;
    };
    ModuleDouble setParamDouble(int kind, std::uint64_t instance, std::uint64_t sub,
                                double value) override {
        calls.push_back({kind, instance, sub, value});
        return {false, 0.0};
    }
    ModuleBool setParamBool(int kind, std::uint64_t instance, std::uint64_t sub,
                            bool value) override {
        calls.push_back({kind, instance, sub, value ? 1.0 : 0.0});
        return {false, false};
    }
    std::vector<Call> calls;
};

// Holds the device state the PLL builder depends on and the helpers that drive it: mapDemods
// prepares the demodulators, buildPlls runs the builder, deliver plays the instrument, and get and
// polledWrite show what reaches the client and the instrument. A test calls mapDemods before
// buildPlls, since the builder looks up the DEMODS item while it runs.
class PllsTest : public GroupFixture {
  protected:
    // Inputs as the sim announces them (2 signal inputs, 1 aux-input and 1 DIO instance: 6
    // selectable), and the DEMODS item the demodulator group would have recorded.
    void SetUp() override {
        GroupFixture::SetUp();
        // These counts set the upper end of ADCSELECT, here 5 for six inputs. They must be in
        // place before the build, and tests that need other limits overwrite them.
        device.deviceState->sigInCount = 2;
        device.deviceState->auxInCount = 1;
        device.deviceState->dioCount = 1;
    }

    // Fills the item's row, stride and length in the state, which the builder uses to find the
    // demodulators. The function returns void because ASSERT_EQ leaves through a plain return; a
    // failure here ends only the helper, not the test that called it.
    void mapDemods(std::uint32_t count) {
        DeviceState& state = *device.deviceState;
        FeatureItem* item = nullptr;
        ASSERT_EQ(FeatureMapInsert(&state.featureMap, kDemodBase, count, kDemodStride, 0,
                                   "DEMODS  ", &item),
                  QX_SUCCESS);
        state.demodItemRow = FeatureMapItemIndex(&state.featureMap, item);
        state.demodItemStride = item->stride;
        state.demodItemLength = item->length;
    }

    // The defaults give two PLLs with the full set of leaves. Versions 2 and 3 both build that
    // set.
    QXResult_enum buildPlls(std::uint32_t count = 2, std::uint16_t version = 2) {
        return build<NodeDefs::KT5::PLLs>(createPLLsEPs, {{kPllBase, count, kPllStride}},
                                          "PLLS    ", version);
    }

    std::vector<std::string> leavesOf(const std::string& path) {
        std::vector<std::string> names;
        const auto node = findNode(device, path);
        // A path without a node ends the loop at once and gives an empty list, so a missing
        // instance shows up as a mismatch and not as a crash.
        for (std::size_t i = 0; node && i < node->childCount(); ++i) {
            names.push_back(node->childAt(i)->name());
        }
        return names;
    }
    DeviceStateEPNodePtr ep(const std::string& path) {
        return DeviceStateEPNodesGet(device.deviceState->epNodes, epIdAt(device, path));
    }
    QXResult_enum deliver(std::uint32_t address, std::vector<std::uint8_t> bytes) {
        return DeviceStateUpdateRegisters(device, address, static_cast<std::uint32_t>(bytes.size()),
                                          bytes.data());
    }
    // Splits a word into bytes, lowest first: le(0x1FFF, 4) is FF 1F 00 00. The size must not
    // exceed 8, since shifting a 64-bit word by 64 or more is undefined.
    static std::vector<std::uint8_t> le(std::uint64_t word, std::size_t size) {
        std::vector<std::uint8_t> bytes(size);
        for (std::size_t i = 0; i < size; ++i) {
            bytes[i] = static_cast<std::uint8_t>(word >> (8 * i));
        }
        return bytes;
    }
    // The one value record a get of `path` answers.
    Reply get(const std::string& path) {
        // Older replies are thrown away first, so that the count of one below speaks only of this
        // get.
        drainReplies(device);
        EXPECT_EQ(getNode(device, path), QX_SUCCESS) << path;
        auto replies = drainReplies(device);
        EXPECT_EQ(replies.size(), 1u) << path;
        // An empty reply lets the test go on after the failed count where indexing would read past
        // the end.
        return replies.empty() ? Reply{} : replies[0];
    }
    // The bytes the next poll writes at `address` (empty when none).
    std::vector<std::uint8_t> polledWrite(std::uint32_t address) {
        // Earlier operations are dropped, so a write seen here comes from this poll. The poll is a
        // real one and sends whatever other endpoints have pending too. If the address was written
        // more than once, the last write is returned.
        device.ops.clear();
        DeviceStatePoll(device);
        const std::vector<OutOp> writes = writesAt(address);
        return writes.empty() ? std::vector<std::uint8_t>{} : writes.back().data;
    }
    std::size_t demods67Items() {
        std::size_t n = 0;
        const FeatureMap& map = device.deviceState->featureMap;
        for (std::uint32_t row = 0; row < map.count; ++row) {
            // Removed items leave unfilled rows below map.count, so the filled flag is tested
            // before the name. The comparison adds 1 for a matching row and 0 for the others.
            n += map.items[row].filled && std::strcmp(map.items[row].name, "DEMODS67") == 0;
        }
        return n;
    }
};

TEST_F(PllsTest, FullVersionGivesEveryLeaf) {
    mapDemods(6);
    ASSERT_EQ(buildPlls(2, 2), QX_SUCCESS);
    ASSERT_EQ(groupRoot->childCount(), 2u);
    EXPECT_EQ(leavesOf("PLLS/0"), kFullLeaves);
    EXPECT_EQ(leavesOf("PLLS/1"), kFullLeaves);
    EXPECT_EQ(device.deviceState->pllCount, 2u);
    EXPECT_EQ(device.deviceState->pllFeatureVersion, 2);
}

class PllsReducedVersionTest : public PllsTest, public ::testing::WithParamInterface<int> {};

// Version 4 is among the values to show that the full set is tied to particular versions and not
// to "2 or higher".
TEST_P(PllsReducedVersionTest, OtherVersionsGiveTheReducedLeaves) {
    mapDemods(6);
    ASSERT_EQ(buildPlls(2, static_cast<std::uint16_t>(GetParam())), QX_SUCCESS);
    EXPECT_EQ(leavesOf("PLLS/0"), kReducedLeaves);
    EXPECT_EQ(leavesOf("PLLS/1"), kReducedLeaves);
}

INSTANTIATE_TEST_SUITE_P(Versions, PllsReducedVersionTest, ::testing::Values(0, 1, 4, 0xFFFF));

TEST_F(PllsTest, NodesCarryTheirKindsOrdersAndDescriptions) {
    mapDemods(6);
    ASSERT_EQ(buildPlls(1, 3), QX_SUCCESS);
    const auto instance = findNode(device, "PLLS/0");
    EXPECT_EQ(instance->kind(), 132);
    EXPECT_EQ(instance->orderIndex(), 1);
    for (std::size_t i = 0; i < instance->childCount(); ++i) {
        const auto leaf = instance->childAt(i);
        // An instance has kind 132, and a leaf's kind follows from its order: ADCSELECT with order
        // 1 is 133, DEMODSELECT with order 21 is 153. Adding a leaf in the middle would move the
        // kinds of those after it.
        EXPECT_EQ(leaf->kind(), 132 + leaf->orderIndex()) << leaf->name();
        // The two sides must agree for the leaf at hand, so ERROR has to carry the stream property
        // and the others must not.
        EXPECT_EQ(leaf->property("stream") != nullptr, leaf->name() == "ERROR") << leaf->name();
    }
    EXPECT_EQ(findNode(device, "PLLS/0/ADCSELECT")->orderIndex(), 1);
    EXPECT_EQ(findNode(device, "PLLS/0/DEMODSELECT")->orderIndex(), 21);
    const auto i = findNode(device, "PLLS/0/I");
    // The limits are the rounded ends of the integral gain's encoding, what the words 0xA0000 and
    // 0x9FFFF decode to.
    EXPECT_EQ(std::get<double>(*i->property("from")), -8198252.9);
    EXPECT_EQ(std::get<double>(*i->property("to")), 8198190.35);
    const auto setpoint = findNode(device, "PLLS/0/SETPOINT");
    // The bound is stored as an integer although the setpoint is written as a double; std::get
    // throws if the stored alternative is another one.
    EXPECT_EQ(std::get<std::int64_t>(*setpoint->property("from")), -180);
    EXPECT_EQ(std::get<std::string>(*setpoint->property("write")), "double");
    const auto error = findNode(device, "PLLS/0/ERROR");
    EXPECT_EQ(std::get<double>(*error->property("to")), 180.0);
    EXPECT_EQ(error->property("setting"), nullptr);
    for (const char* readOnly : {"FREQDELTA", "RATE", "OSCSELECT", "DEMODSELECT"}) {
        const auto node = findNode(device, std::string("PLLS/0/") + readOnly);
        EXPECT_NE(node->property("read"), nullptr) << readOnly;
        EXPECT_EQ(node->property("write"), nullptr) << readOnly;
    }
    const auto order =
        std::get<NodeOptionList>(*findNode(device, "PLLS/0/ORDER")->property("values"));
    ASSERT_EQ(order.count, 8u);
    EXPECT_EQ(order.first[0].value, 1);
    EXPECT_EQ(order.first[0].text, "6 dB/oct slope");
    const auto inputs =
        std::get<NodeOptionList>(*findNode(device, "PLLS/0/ADCSELECT")->property("values"));
    // The list of choices has the length set by the input counts of SetUp, so its last entry is
    // the highest ADCSELECT value.
    ASSERT_EQ(inputs.count, 6u);
    EXPECT_EQ(inputs.first[0].text, "Signal Input 1");
    EXPECT_EQ(std::get<std::string>(*findNode(device, "PLLS/0/HARMONIC")->property("detailed")),
              "Selecting 1 chooses the fundamental frequency.");
    EXPECT_EQ(findNode(device, "PLLS/0/FREQCENTER")->endpoint()->precision, 5);
}

TEST_F(PllsTest, Demodulators6And7BelongToThePllsWhenDemodsHasAtMostSix) {
    LogCapture log;
    mapDemods(6);
    // Three PLLs are built on purpose: the demodulator item has only two entries, so the third PLL
    // shows what happens when they run out.
    ASSERT_EQ(buildPlls(3), QX_SUCCESS);
    EXPECT_TRUE(
        log.contains("GOT DEMODS Feature! demod6 baseaddress = 0x00005600 (0x00005000, "
                     "cnt=6, modulo=256)"));
    const int row = device.deviceState->demods67Row;
    // The row is used as an index right below, so the test must stop here if no item was made.
    ASSERT_GE(row, 0);
    EXPECT_TRUE(log.contains("created DEMODS6/7 Feature! index = " + std::to_string(row)));
    const FeatureItem* item = FeatureMapGetItem(&device.deviceState->featureMap, row);
    // The new item starts where demodulator 6 would be, 0x5000 + 6 * 0x100 = 0x5600, and takes
    // over the stride of DEMODS.
    EXPECT_EQ(item->base, kDemodBase + 6 * kDemodStride);
    EXPECT_EQ(item->count, 2u);
    EXPECT_EQ(item->stride, kDemodStride);
    EXPECT_EQ(leavesOf("PLLS/2").size(), kFullLeaves.size() - 2);
    EXPECT_EQ(findNode(device, "PLLS/2/HARMONIC"), nullptr);

    // PLLS/0/HARMONIC is demodulator 6's HARMONIC, PLLS/1/ORDER demodulator 7's ORDER.
    EXPECT_EQ(get("PLLS/0/HARMONIC").integer(), 1);
    // The register words differ from the values shown: the harmonic is held times 128, so 256
    // reads as 2, and the order is held less one, so 3 reads as 4.
    EXPECT_EQ(get("PLLS/1/ORDER").integer(), 1);
    ASSERT_EQ(deliver(kDemodBase + 6 * kDemodStride + 20, le(2 * 128, 4)), QX_SUCCESS);
    ASSERT_EQ(deliver(kDemodBase + 7 * kDemodStride + 4, le(3, 4)), QX_SUCCESS);
    EXPECT_EQ(get("PLLS/0/HARMONIC").integer(), 2);
    EXPECT_EQ(get("PLLS/1/ORDER").integer(), 4);
    // 9 is beyond the highest harmonic allowed here and is brought down to 2; the echo and the
    // word 2 * 128 sent to demodulator 7 both show the limited value.
    ASSERT_EQ(setInteger(device, "PLLS/1/HARMONIC", 9), QX_SUCCESS);
    EXPECT_EQ(drainReplies(device).back().integer(), 2);
    EXPECT_EQ(polledWrite(kDemodBase + 7 * kDemodStride + 20), le(2 * 128, 4));
}

TEST_F(PllsTest, EightDemodulatorsGiveNoDemods67) {
    LogCapture log;
    // With eight entries the DEMODS range already covers demodulators 6 and 7. The feature is
    // still reported as found, but no second item is made over the same addresses, and the PLLs go
    // without HARMONIC and ORDER.
    mapDemods(8);
    ASSERT_EQ(buildPlls(2), QX_SUCCESS);
    EXPECT_TRUE(log.contains("GOT DEMODS Feature! demod6 baseaddress = "));
    EXPECT_FALSE(log.contains("created DEMODS6/7"));
    EXPECT_EQ(device.deviceState->demods67Row, -1);
    EXPECT_EQ(demods67Items(), 0u);
    EXPECT_EQ(findNode(device, "PLLS/0/HARMONIC"), nullptr);
    EXPECT_EQ(findNode(device, "PLLS/1/ORDER"), nullptr);
}

// Without a DEMODS feature (no row, or a row whose slot is empty) the item is skipped and
// said, and the empty slot is never used.
class PllsWithoutDemodsTest : public PllsTest, public ::testing::WithParamInterface<int> {};

TEST_P(PllsWithoutDemodsTest, Demods67IsSkippedAndLogged) {
    // The row is set by hand and mapDemods is not called, so nothing has put a DEMODS item there.
    // The builder must check the row it is given before it reads a base address from it.
    device.deviceState->demodItemRow = GetParam();
    LogCapture log;
    ASSERT_EQ(buildPlls(2), QX_SUCCESS);
    EXPECT_TRUE(log.contains("No DEMODS Feature!"));
    EXPECT_FALSE(log.contains("GOT DEMODS"));
    EXPECT_EQ(demods67Items(), 0u);
    EXPECT_EQ(device.deviceState->demods67Row, -1);
    EXPECT_EQ(leavesOf("PLLS/1").size(), kFullLeaves.size() - 2);
}

INSTANTIATE_TEST_SUITE_P(Rows, PllsWithoutDemodsTest, ::testing::Values(-1, 250, 100000));

TEST_F(PllsTest, RebuildKeepsOneDemods67Item) {
    // Four demodulators leave a gap, yet the item still starts at index 6, because the position is
    // fixed by the demodulator number and not by the end of the range.
    mapDemods(4);
    ASSERT_EQ(buildPlls(0), QX_SUCCESS);
    EXPECT_EQ(groupRoot->childCount(), 0u);
    // The item belongs to the group and not to a single PLL, so it exists even when no PLL is
    // built.
    EXPECT_EQ(demods67Items(), 1u);
    const int first = device.deviceState->demods67Row;
    EXPECT_EQ(FeatureMapGetItem(&device.deviceState->featureMap, first)->base,
              kDemodBase + 6 * kDemodStride);
    // The engine's second pass maps the PLLS range afresh, then the builder runs again.
    DispatcherTreeLocker locker(device.deviceState->tree);
    // The group is looked up from the tree's root, so the lock taken above has to be held for the
    // lookup and for the builder that changes the tree.
    DeviceStateNodeGroup* group =
        DeviceStateGetNodeGroup<NodeDefs::KT5::PLLs>(device, locker.getTree()->node);
    // The second range lies at another address, since the first PLLS item is still in the map and
    // the same base would collide with it.
    FeatureItem* item = nullptr;
    ASSERT_EQ(FeatureMapInsert(&device.deviceState->featureMap, kPllBase + 0x10000, 0, kPllStride,
                               0, "PLLS    ", &item),
              QX_SUCCESS);
    auto items = std::shared_ptr<FeatureItem*[]>(new FeatureItem* [1] { item });
    ASSERT_EQ(createPLLsEPs(device, group, group->root, 2, items, 1), QX_SUCCESS);
    // One item after two runs means the builder replaced its earlier one; a second insert at
    // 0x5600 beside the first would be a duplicate.
    EXPECT_EQ(demods67Items(), 1u);
    EXPECT_GE(device.deviceState->demods67Row, 0);
}

// A new pass clears the group first, which empties the "DEMODS67" row already; once the map
// has used all its slots it hands that row to the next range. The builder removes only its own
// item, never that range.
TEST_F(PllsTest, ANewPassNeverRemovesARangeThatReusedTheDemods67Row) {
    mapDemods(6);
    ASSERT_EQ(buildPlls(2), QX_SUCCESS);
    FeatureMap& map = device.deviceState->featureMap;
    const int oldRow = device.deviceState->demods67Row;
    // Filling the map up to its maximum forces later inserts to reuse freed rows. The fillers are
    // 0x1000 apart and 0x10 long, so they do not overlap.
    for (std::uint32_t base = 0x100000; map.count < map.maximum; base += 0x1000) {
        ASSERT_EQ(FeatureMapInsert(&map, base, 1, 0x10, 0, "FILLER  ", nullptr), QX_SUCCESS);
    }
    DispatcherTreeLocker locker(device.deviceState->tree);
    DeviceStateNodeGroup* group =
        DeviceStateGetNodeGroup<NodeDefs::KT5::PLLs>(device, locker.getTree()->node);
    // The clear frees the rows of the group, and the two inserts below then take free rows of a
    // map that is otherwise full: PLLS first, OTHER next.
    ASSERT_EQ(DeviceStateNodeGroupClear(device, group, locker.getTree()->node), QX_SUCCESS);
    FeatureItem* plls = nullptr;
    FeatureItem* other = nullptr;
    ASSERT_EQ(FeatureMapInsert(&map, 0x2000000, 2, kPllStride, 0, "PLLS    ", &plls), QX_SUCCESS);
    ASSERT_EQ(FeatureMapInsert(&map, 0x3000000, 1, 0x10, 0, "OTHER   ", &other), QX_SUCCESS);
    // The test means nothing unless OTHER really sits in the old DEMODS67 row, so it stops here if
    // the map hands out its rows differently.
    ASSERT_EQ(FeatureMapItemIndex(&map, other), oldRow);
    FeatureMapRemove(&map, static_cast<int>(map.maximum) - 1);  // room for the new item

    auto items = std::shared_ptr<FeatureItem*[]>(new FeatureItem* [1] { plls });
    ASSERT_EQ(createPLLsEPs(device, group, group->root, 2, items, 1), QX_SUCCESS);
    // OTHER must still be filled and keep its name after the build, even though the row was once
    // remembered as the builder's own.
    EXPECT_TRUE(other->filled);
    EXPECT_STREQ(other->name, "OTHER   ");
    EXPECT_EQ(demods67Items(), 1u);
    // The new item went into the row freed just before the build, so the remembered row has to
    // move with it.
    EXPECT_NE(device.deviceState->demods67Row, oldRow);
    EXPECT_EQ(group->root->childCount(), 2u);
}

TEST_F(PllsTest, WrongRangeCountBuildsNothing) {
    mapDemods(6);
    // The builder takes exactly one range. With two it gives up before recording anything, so the
    // PLL count stays 0 and no demodulator item is left behind.
    EXPECT_EQ(
        build<NodeDefs::KT5::PLLs>(
            createPLLsEPs, {{kPllBase, 2, kPllStride}, {0x4000, 2, kPllStride}}, "PLLS    ", 2),
        QX_ERROR_LENGTH);
    EXPECT_EQ(groupRoot->childCount(), 0u);
    EXPECT_EQ(device.deviceState->pllCount, 0u);
    EXPECT_EQ(demods67Items(), 0u);
}

TEST_F(PllsTest, ARefusedDemods67ItemBuildsNoPll) {
    mapDemods(6);
    // A foreign item occupies 0x5600, the address the builder needs for demodulator 6.
    ASSERT_EQ(FeatureMapInsert(&device.deviceState->featureMap, kDemodBase + 6 * kDemodStride, 1,
                               0x10, 0, "ELSE    ", nullptr),
              QX_SUCCESS);
    LogCapture log;
    EXPECT_EQ(buildPlls(2, 3), QX_ERROR_DUPLICATE);
    EXPECT_TRUE(log.contains("Duplicate (0x00005600)"));
    EXPECT_EQ(groupRoot->childCount(), 0u);
    // The count and the version are recorded before the demodulator item is inserted, so they
    // stand after the failure; the nodes would come later and are not made. Moving the insert
    // would change what a failed build leaves behind.
    EXPECT_EQ(device.deviceState->pllCount, 2u);
    EXPECT_EQ(device.deviceState->pllFeatureVersion, 3);
    EXPECT_EQ(device.deviceState->demods67Row, -1);
}

TEST_F(PllsTest, InitialValuesStandUntilTheDeviceAnswers) {
    LogCapture log;
    mapDemods(6);
    ASSERT_EQ(buildPlls(2), QX_SUCCESS);
    // Nothing is written at build time; every register-backed leaf asks for its register.
    device.ops.clear();
    DeviceStatePoll(device);
    std::size_t reads = 0;
    for (const OutOp& op : device.ops) {
        EXPECT_NE(op.kind, OutOp::kWrite) << std::hex << op.address;
        reads += op.kind == OutOp::kRead;
    }
    EXPECT_GT(reads, 0u);
    // The proportional gain's initial 0 is encoded once for each of the two PLLs.
    EXPECT_EQ(log.count("ToPGain(double), value=0, writing=0x00000000"), 2);

    struct Initial {
        const char* path;
        double value;
    };
    // PLL 1 is read because its fixed indexes differ from 0: its oscillator is its own number, 1,
    // and its demodulator is 6 + 1 = 7.
    for (const Initial& c :
         {Initial{"PLLS/1/TIMECONSTANT", 0.999808337049718}, Initial{"PLLS/1/ADCSELECT", 0},
          Initial{"PLLS/1/AUXAVG", 1}, Initial{"PLLS/1/AUTOPID", 0},
          Initial{"PLLS/1/AUTOTIMECONSTANT", 0}, Initial{"PLLS/1/HARMONIC", 1},
          Initial{"PLLS/1/ORDER", 1}, Initial{"PLLS/1/OSCSELECT", 1},
          Initial{"PLLS/1/DEMODSELECT", 7}, Initial{"PLLS/1/RATE", 1842105.2631578948},
          Initial{"PLLS/1/I", 0}, Initial{"PLLS/1/P", 0}, Initial{"PLLS/1/FREQCENTER", 0}}) {
        const Reply r = get(c.path);
        EXPECT_EQ(r.header.replyFlag, QX_REPLY_TO_REQUESTER) << c.path;
        // Value type 1 is a double; the other replies here carry an integer, converted so that one
        // table can hold both.
        const double value =
            r.header.valueType == 1 ? r.number() : static_cast<double>(r.integer());
        EXPECT_DOUBLE_EQ(value, c.value) << c.path;
    }
    // The word 0x247 (583) stands for a time constant close to 1; larger words mean shorter times,
    // word 1 being 582.89.
    EXPECT_EQ(readLE<std::uint32_t>(ep("PLLS/0/TIMECONSTANT")->bytes.data()), 0x247u);
    // RATE has no register behind it, so it keeps no bytes and its value is a constant.
    EXPECT_TRUE(ep("PLLS/0/RATE")->bytes.empty());
    // The fixed indexes refuse a client's write and keep their value.
    EXPECT_NE(setInteger(device, "PLLS/1/OSCSELECT", 3), QX_SUCCESS);
    EXPECT_NE(setInteger(device, "PLLS/1/DEMODSELECT", 3), QX_SUCCESS);
    EXPECT_EQ(get("PLLS/1/OSCSELECT").integer(), 1);
}

TEST_F(PllsTest, WritesEchoTheValueSetAndSendTheirRegister) {
    mapDemods(6);
    ASSERT_EQ(buildPlls(2, 3), QX_SUCCESS);
    // A row holds the value a client sets, the value echoed, and the register's offset within the
    // PLL, word and size. An echo of -1 means "not checked", which works because no row expects -1
    // as a real answer.
    struct Case {
        const char* leaf;
        double value;
        double echo;
        std::uint32_t offset;
        std::uint64_t word;
        std::size_t size;
    };
    // Several words are not what the value suggests. AUTOPID and AUTOTIMECONSTANT are inverted, so
    // 1 writes 0 and 0 writes 1, while AUTOCENTER is written as it is. A negative setpoint is sent
    // with its sign over all 32 bits (-65535 is 0xFFFF0001), but a negative threshold only within
    // 13 bits (-4096 is 0x1000). Out-of-range input is limited and not refused: ADCSELECT 9
    // becomes 5, AUXAVG 100 becomes 64.
    const Case cases[] = {
        {"P", 200.0, 199.9934514363607, 44, 0x402CF, 4},
        {"P", kNaN, -36458.333333333336, 44, 0x60000, 4},
        {"I", 1.0, 1.000004781710629, 48, 0x505F2, 4},
        {"I", 0.0, 0.0, 48, 0x40000, 4},
        {"D", 1e-8, 9.999591081092754e-09, 52, 0x443D0, 4},
        {"TIMECONSTANT", 1000.0, 582.8884184714285, 40, 1, 4},
        {"TIMECONSTANT", kNaN, -1, 40, 0x3FFFF, 4},
        {"FREQCENTER", 1000.0, 1000.0000000331966, 4, 1340357032, 8},
        {"FREQCENTER", kNaN, 0.0, 4, 0, 8},
        {"FREQRANGE", 1e8, 99999999.99999964, 12, 67017851597775, 8},
        {"FREQRANGE", -3.0, 0.0, 12, 0, 8},
        {"SETPOINT", 90.0, 89.99862668802929, 72, 32767, 4},
        {"SETPOINT", kNaN, -180.0, 72, 0xFFFF0001, 4},
        {"SETPOINT", 200.0, 180.0, 72, 65535, 4},
        {"ADCSELECT", 9, 5, 0, 5, 4},
        {"ADCSELECT", -1, 0, 0, 0, 4},
        {"ADCTHRESHOLD", -4096, -4096, 64, 0x1000, 4},
        {"ADCTHRESHOLD", 5000, 4095, 64, 0xFFF, 4},
        {"AUXAVG", 100, 64, 68, 6, 4},
        {"AUXAVG", 0, 1, 68, 0, 4},
        {"ENABLE", 5, 1, 20, 1, 4},
        {"AUTOCENTER", 1, 1, 28, 1, 4},
        {"AUTOPID", 1, 1, 32, 0, 4},
        {"AUTOTIMECONSTANT", 0, 0, 36, 1, 4},
    };
    for (const Case& c : cases) {
        const std::string path = std::string("PLLS/1/") + c.leaf;
        drainReplies(device);
        // Integer settings are also set through a double here, so the table covers the conversion
        // as well.
        ASSERT_EQ(setDouble(device, path, c.value), QX_SUCCESS) << path;
        const auto replies = drainReplies(device);
        ASSERT_EQ(replies.size(), 1u) << path;
        const Reply& r = replies[0];
        EXPECT_EQ(r.header.replyFlag, QX_REPLY_TO_SUBSCRIBERS) << path;
        EXPECT_EQ(r.header.tagA, 7) << path;
        if (c.echo != -1) {
            const double echo =
                r.header.valueType == 1 ? r.number() : static_cast<double>(r.integer());
            EXPECT_DOUBLE_EQ(echo, c.echo) << path << " " << c.value;
        }
        // The extra stride addresses PLL 1, so a write that ignored the instance number would be
        // missed at this address.
        EXPECT_EQ(polledWrite(kPllBase + kPllStride + c.offset), le(c.word, c.size))
            << path << " " << c.value;
        // Writing the same value again sends the register again.
        ASSERT_EQ(setDouble(device, path, c.value), QX_SUCCESS);
        EXPECT_EQ(polledWrite(kPllBase + kPllStride + c.offset), le(c.word, c.size)) << path;
    }
}

TEST_F(PllsTest, ReducedVersionKeepsTheCentreFrequencyAndRateOnlyAnswers) {
    mapDemods(6);
    ASSERT_EQ(buildPlls(2, 1), QX_SUCCESS);
    // The device gives 1000 Hz first, so that the value kept differs from both the initial 0 and
    // the 5000 the client asks for.
    ASSERT_EQ(deliver(kPllBase + 4, le(1340357032, 8)), QX_SUCCESS);
    drainReplies(device);
    ASSERT_EQ(setDouble(device, "PLLS/0/FREQCENTER", 5000.0), QX_SUCCESS);
    const auto replies = drainReplies(device);
    ASSERT_EQ(replies.size(), 1u);
    // The set succeeds but only reports the device's value: no new word is stored and none is
    // sent. A client must read the reply to learn the frequency in force.
    EXPECT_DOUBLE_EQ(replies[0].number(), 1000.0000000331966);
    EXPECT_TRUE(polledWrite(kPllBase + 4).empty());

    ASSERT_EQ(setDouble(device, "PLLS/0/RATE", 12.0), QX_SUCCESS);
    const auto rate = drainReplies(device);
    ASSERT_EQ(rate.size(), 1u);
    // The rate cannot change, so only the client that asked is answered, unlike an ordinary
    // setting, whose echo goes to the subscribers.
    EXPECT_EQ(rate[0].header.replyFlag, QX_REPLY_TO_REQUESTER);
    EXPECT_EQ(rate[0].header.tagA, 7);
    EXPECT_EQ(rate[0].number(), 1842105.2631578948);
    EXPECT_TRUE(polledWrite(kPllBase).empty());
}

TEST_F(PllsTest, DeviceUpdatesPublishChangesAndRefuseShortDeliveries) {
    mapDemods(6);
    ASSERT_EQ(buildPlls(1, 2), QX_SUCCESS);
    drainReplies(device);
    struct Case {
        const char* leaf;
        std::uint32_t offset;
        std::uint64_t word;
        std::size_t size;
        double published;
    };
    // Words outside the usual form are decoded without being corrected: AUXAVG 9 is published as
    // 128 and ENABLE 2 as 1. FREQDELTA with 48 ones is minus one step, and the threshold 0x1FFF is
    // -1.
    for (const Case& c :
         {Case{"ADCSELECT", 0, 4, 4, 4}, Case{"AUXAVG", 68, 9, 4, 128},
          Case{"ADCTHRESHOLD", 64, 0x1FFF, 4, -1}, Case{"SETPOINT", 72, 0xFFFF0001, 4, -180.0},
          Case{"FREQDELTA", 56, 0xFFFFFFFFFFFF, 8, -7.460698725481052e-07},
          Case{"FREQRANGE", 12, 67017851597775, 8, 99999999.99999964},
          Case{"I", 48, 0x3FF, 4, 999.7859849949909},
          Case{"TIMECONSTANT", 40, 1, 4, 582.8884184714285}, Case{"ENABLE", 20, 2, 4, 1}}) {
        const std::string path = std::string("PLLS/0/") + c.leaf;
        const std::uint32_t address = kPllBase + c.offset;
        // A copy is taken because the endpoint's own buffer is what the refused delivery must
        // leave untouched.
        const std::vector<std::uint8_t> before = ep(path)->bytes;
        // A delivery shorter than the register is refused and changes nothing.
        std::vector<std::uint8_t> shortBytes = le(c.word, c.size);
        // Dropping the highest byte gives the longest delivery that is still too short, 3 of 4 or
        // 7 of 8 bytes.
        shortBytes.resize(c.size - 1);
        // The endpoint's update function is called directly, so the result is its own answer to
        // the length and not that of the register dispatch in deliver.
        EXPECT_EQ(ep(path)->updateData(device, ep(path), shortBytes.data(),
                                       static_cast<std::uint32_t>(shortBytes.size())),
                  QX_ERROR_LENGTH)
            << path;
        EXPECT_EQ(ep(path)->bytes, before) << path;
        EXPECT_TRUE(drainReplies(device).empty()) << path;

        ASSERT_EQ(deliver(address, le(c.word, c.size)), QX_SUCCESS) << path;
        auto replies = drainReplies(device);
        ASSERT_EQ(replies.size(), 1u) << path;
        // A delivery has no client behind it: tagB is 0xFFFF, and the record goes to the
        // subscribers.
        EXPECT_EQ(replies[0].header.tagB, 0xFFFF) << path;
        EXPECT_EQ(replies[0].header.replyFlag, QX_REPLY_TO_SUBSCRIBERS) << path;
        const double value = replies[0].header.valueType == 1
                                 ? replies[0].number()
                                 : static_cast<double>(replies[0].integer());
        EXPECT_DOUBLE_EQ(value, c.published) << path;
        // The shadow keeps the device's word; the same word again publishes nothing.
        EXPECT_EQ(ep(path)->bytes, le(c.word, c.size)) << path;
        ASSERT_EQ(deliver(address, le(c.word, c.size)), QX_SUCCESS);
        EXPECT_TRUE(drainReplies(device).empty()) << path;
    }
}

TEST_F(PllsTest, ErrorIsPublishedOnEveryDeliveryAndReachesTheLockHandler) {
    mapDemods(6);
    // The lock handler is installed before the endpoints, as the STATUS group does.
    const auto lock = installDeviceModule<Kt5LockHandler>(device, 0);
    // The recorder names the two paths it wants to hear of. It is added before the build, like the
    // lock handler, so that the endpoints find it when they are made.
    auto recorder = std::make_shared<RecordingModule>(
        std::vector<std::string>{"/DEV" + std::to_string(device.serial) + "/PLLS/1/ERROR",
                                 "/DEV" + std::to_string(device.serial) + "/PLLS/1/ENABLE"});
    device.modules.push_back(recorder);
    ASSERT_EQ(buildPlls(2), QX_SUCCESS);
    drainReplies(device);

    const std::uint32_t error1 = kPllBase + kPllStride + 24;
    // The same word comes twice and is published twice. Other registers stay silent on a repeated
    // word, but the lock handler counts errors and needs each delivery.
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(deliver(error1, le(0xFFF1FFFF, 4)), QX_SUCCESS);
        const auto replies = drainReplies(device);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_DOUBLE_EQ(replies[0].number(), 359.99725341796875);
    }
    // Only the low 18 bits are stored: 0xFFF1FFFF becomes 0x1FFFF, in contrast to registers that
    // keep the device's word unchanged.
    EXPECT_EQ(readLE<std::uint32_t>(ep("PLLS/1/ERROR")->bytes.data()), 0x1FFFFu);
    ASSERT_EQ(recorder->calls.size(), 2u);
    EXPECT_EQ(recorder->calls[0].kind, kModulePllError);
    EXPECT_EQ(recorder->calls[0].instance, 0u);
    // The PLL's number travels as the subinstance; the instance is 0.
    EXPECT_EQ(recorder->calls[0].subInstance, 1u);
    EXPECT_DOUBLE_EQ(recorder->calls[0].value, 359.99725341796875);
    EXPECT_DOUBLE_EQ(get("PLLS/1/ERROR").number(), 359.99725341796875);

    // ENABLE: a change is handed on, a repeated write only echoes.
    recorder->calls.clear();
    // 5 turns the PLL on and is stored as 1, so the second set changes nothing: both are echoed,
    // but the module hears one call. This set also enables the PLL for the lock check below.
    ASSERT_EQ(setInteger(device, "PLLS/1/ENABLE", 5), QX_SUCCESS);
    ASSERT_EQ(setInteger(device, "PLLS/1/ENABLE", 1), QX_SUCCESS);
    EXPECT_EQ(drainReplies(device).size(), 2u);
    ASSERT_EQ(recorder->calls.size(), 1u);
    EXPECT_EQ(recorder->calls[0].kind, kModulePllEnable);
    EXPECT_EQ(recorder->calls[0].value, 1.0);

    // Sixteen small errors of an enabled PLL make the lock handler report it locked.
    std::int64_t flags = lock->getParamInt64(kModuleStatusFlags, 0).second;
    // The two errors so far were almost 360 degrees, so nothing is locked before the small ones
    // arrive.
    EXPECT_FALSE(flags & Kt5LockHandler::kPll1LockedBit);
    for (int i = 0; i < 16; ++i) {
        // 0x3FFFD is -3 in 18 bits, so the error swings between about +0.008 and -0.008 degrees.
        ASSERT_EQ(deliver(error1, le(i % 2 != 0 ? 3 : 0x3FFFD, 4)), QX_SUCCESS);
    }
    flags = lock->getParamInt64(kModuleStatusFlags, 0).second;
    EXPECT_TRUE(flags & Kt5LockHandler::kPll1LockedBit);
    // The errors went to PLL 1 alone, so the other PLL's bit must stay clear.
    EXPECT_FALSE(flags & Kt5LockHandler::kPll0LockedBit);

    // An unknown kind is said once per attached module and forwarded to none.
    LogCapture log;
    recorder->calls.clear();
    updatePllModuleEPs(ep("PLLS/1/ERROR"), 99, 0, 1.0);
    EXPECT_EQ(log.count("updatePllModuleEPs: No node kind recognized"), 2);
    EXPECT_TRUE(recorder->calls.empty());
}

// A full reply FIFO costs the clients the record, never the lock handler the error or the
// enable state the PLL has.
TEST_F(PllsTest, AFullReplyFifoKeepsTheWordAndStillTellsTheModules) {
    mapDemods(6);
    auto recorder = std::make_shared<RecordingModule>(
        std::vector<std::string>{"/DEV" + std::to_string(device.serial) + "/PLLS/0/ERROR",
                                 "/DEV" + std::to_string(device.serial) + "/PLLS/0/ENABLE"});
    device.modules.push_back(recorder);
    ASSERT_EQ(buildPlls(1), QX_SUCCESS);
    drainReplies(device);
    std::size_t records = 0;
    // Dummy records are pushed until the queue refuses one. The bound below ends the test if it
    // never does, where the loop would otherwise run forever.
    while (ReturnParamValueDouble(device.outputFifo, 0, 0, 1, 0, 0.0) == QX_SUCCESS) {
        ASSERT_LT(++records, 10000000u);
    }
    // The overflow is a warning and not a failed update: the word is stored and the module told,
    // and only the record for the clients is lost.
    EXPECT_EQ(deliver(kPllBase + 24, le(5, 4)), QX_WARNING_OVERFLOW);
    EXPECT_EQ(readLE<std::uint32_t>(ep("PLLS/0/ERROR")->bytes.data()), 5u);
    EXPECT_EQ(setInteger(device, "PLLS/0/ENABLE", 1), QX_WARNING_OVERFLOW);
    EXPECT_EQ(readLE<std::uint32_t>(ep("PLLS/0/ENABLE")->bytes.data()), 1u);
    // The enable state goes 0, 1, 0 between the set and this delivery, so both changes have to
    // reach the module even while the queue is full.
    EXPECT_EQ(deliver(kPllBase + 20, le(0, 4)), QX_WARNING_OVERFLOW);
    ASSERT_EQ(recorder->calls.size(), 3u);
    EXPECT_EQ(recorder->calls[0].kind, kModulePllError);
    EXPECT_DOUBLE_EQ(recorder->calls[0].value, pllErrorOfWord(5));
    EXPECT_EQ(recorder->calls[1].kind, kModulePllEnable);
    EXPECT_EQ(recorder->calls[1].value, 1.0);
    EXPECT_EQ(recorder->calls[2].kind, kModulePllEnable);
    EXPECT_EQ(recorder->calls[2].value, 0.0);
    // Once the queue has room, the same set succeeds and its word goes out with the next poll.
    drainReplies(device);
    ASSERT_EQ(setInteger(device, "PLLS/0/ENABLE", 1), QX_SUCCESS);
    EXPECT_EQ(polledWrite(kPllBase + 20), le(1, 4));
}

// As the engine runs it: the refresh follows the build before the device has answered; the
// stand-in 0 is not written over the device's setting. The answers then come: a word within the
// inputs is taken as it stands, one beyond them is brought within and written back.
TEST_F(PllsTest, RefreshBeforeTheDeviceAnswersLeavesItsSelectionAlone) {
    mapDemods(6);
    ASSERT_EQ(buildPlls(2), QX_SUCCESS);
    device.ops.clear();
    ASSERT_EQ(DeviceStatePoll(device), QX_SUCCESS);  // the read requests go out
    // The list names the kinds of the groups that were built; signal inputs are among those that
    // make the refresh look at ADCSELECT.
    const auto kinds = std::shared_ptr<int[]>(new int[1]{NodeDefs::KT5::SigIns::kind});
    ASSERT_EQ(refreshPLLsEPs(device, groupRoot, kinds, 1), QX_SUCCESS);
    // The changed flag would make a later poll write the register, so it must stay clear while the
    // real selection is unknown.
    EXPECT_EQ(ep("PLLS/0/ADCSELECT")->flags & kEPNodeChanged, 0);
    EXPECT_EQ(ep("PLLS/1/ADCSELECT")->flags & kEPNodeChanged, 0);

    ASSERT_EQ(deliver(kPllBase, le(2, 4)), QX_SUCCESS);
    // 9 lies beyond the six inputs. The client sees 5 and the stored word is 5 too, so client and
    // endpoint agree before the correction has been sent.
    ASSERT_EQ(deliver(kPllBase + kPllStride, le(9, 4)), QX_SUCCESS);
    const auto replies = drainReplies(device);
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].integer(), 2);
    EXPECT_EQ(replies[1].integer(), 5);
    EXPECT_EQ(get("PLLS/0/ADCSELECT").integer(), 2);
    EXPECT_EQ(readLE<std::uint32_t>(ep("PLLS/1/ADCSELECT")->bytes.data()), 5u);
    // The correction goes out once the instrument has answered every read.
    answerOutstandingReads();
    device.ops.clear();
    ASSERT_EQ(DeviceStatePoll(device), QX_SUCCESS);
    // PLL 0's selection 2 was valid and causes no write; only PLL 1 is corrected.
    EXPECT_TRUE(writesAt(kPllBase).empty());
    ASSERT_EQ(writesAt(kPllBase + kPllStride).size(), 1u);
    EXPECT_EQ(writesAt(kPllBase + kPllStride).back().word(), 5u);
}

// A refresh after the device has answered (the feature list processed again with fewer
// inputs) brings every selection beyond the new last input within it.
TEST_F(PllsTest, RefreshOfAnsweredSelectionsWritesThoseBeyondTheNewLimit) {
    mapDemods(6);
    ASSERT_EQ(buildPlls(2), QX_SUCCESS);
    answerOutstandingReads();
    // Answers come first, with 5 and 4, both valid for six inputs, so that the later change is due
    // to the new limit alone.
    ASSERT_EQ(deliver(kPllBase, le(5, 4)), QX_SUCCESS);
    ASSERT_EQ(deliver(kPllBase + kPllStride, le(4, 4)), QX_SUCCESS);
    drainReplies(device);
    device.deviceState->auxInCount = 0;
    device.deviceState->dioCount = 1;  // 4 selectable inputs now
    // The second entry is a placeholder: with a count of 1 the refresh sees only the oscillators,
    // which do not change the choice of inputs.
    const auto kinds = std::shared_ptr<int[]>(new int[2]{NodeDefs::KT5::Oscs::kind, 0});

    // Without a new input group nothing is touched.
    EXPECT_EQ(refreshPLLsEPs(device, groupRoot, kinds, 1), QX_SUCCESS);
    EXPECT_TRUE(drainReplies(device).empty());

    kinds[1] = NodeDefs::KT5::DIOs::kind;
    EXPECT_EQ(refreshPLLsEPs(device, groupRoot, kinds, 2), QX_SUCCESS);
    const auto replies = drainReplies(device);
    ASSERT_EQ(replies.size(), 2u);
    // Four inputs make 3 the highest index, so 5 and 4 both become 3. The clients are told as for
    // a device update, with tagB 0xFFFF, since no client asked for the change.
    EXPECT_EQ(replies[0].integer(), 3);
    EXPECT_EQ(replies[1].integer(), 3);
    EXPECT_EQ(replies[0].header.tagB, 0xFFFF);
    device.ops.clear();
    DeviceStatePoll(device);
    EXPECT_EQ(writesAt(kPllBase).size(), 1u);
    EXPECT_EQ(writesAt(kPllBase + kPllStride).size(), 1u);
    EXPECT_EQ(writesAt(kPllBase + kPllStride).back().word(), 3u);
}

TEST_F(PllsTest, WithoutSelectableInputsTheSelectionIsNone) {
    // The counts set by SetUp are cleared before the build, so the initial selection is already
    // made without inputs.
    device.deviceState->sigInCount = 0;
    device.deviceState->auxInCount = 0;
    device.deviceState->dioCount = 0;
    mapDemods(6);
    ASSERT_EQ(buildPlls(1), QX_SUCCESS);
    // No valid index exists, so the selection is -1, stored as a word of all ones. Limiting to
    // "last input" must not turn into 0 here.
    EXPECT_EQ(readLE<std::uint32_t>(ep("PLLS/0/ADCSELECT")->bytes.data()), 0xFFFFFFFFu);
    EXPECT_EQ(get("PLLS/0/ADCSELECT").integer(), -1);
    drainReplies(device);
    // The set is accepted, yet 3 is replaced by -1 in the echo, and all ones are sent to the
    // instrument.
    ASSERT_EQ(setInteger(device, "PLLS/0/ADCSELECT", 3), QX_SUCCESS);
    EXPECT_EQ(drainReplies(device).back().integer(), -1);
    EXPECT_EQ(polledWrite(kPllBase), le(0xFFFFFFFF, 4));
}

}  // namespace
}  // namespace trlab::testing
