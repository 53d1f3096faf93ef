/*
 * Plays the instrument's side of the feature-list download and checks what every stage leaves in
 * the device state, the node tree and the log. Bytes enter through DeviceStateUpdateRegisters, and
 * the fake device hands list deliveries to the real processing with the KT5 group table. The order
 * of deliveries matters: 12 header bytes, the whole list, the HWINFO word, then the whole list
 * again, and it is this second whole list that builds the groups. The groups then send reads of
 * their own, and the device is announced once these are answered. Tests of damaged or unusual
 * lists change the records first and then take the same path, or stop at the stage that refuses
 * them.
 */
#include "device/bringup/feature_list_processing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <variant>

#include "device/bringup/feature_init_map.h"
#include "device/bringup/feature_list.h"
#include "device/bringup/group_roots.h"
#include "device/bringup/node_wrapper.h"
#include "device/state/command_handling.h"
#include "device/state/device_poll.h"
#include "fake_device.h"
#include "feature_list_image.h"
#include "modules/server_module_base.h"
#include "node_client.h"
#include "nodegroups/group_table/kt5_feature_init_map.h"
#include "support/stub_module.h"
#include "tree/value_record.h"

namespace trlab {
namespace {

using testing::LogCapture;
using testing::TestFeatureRecord;

// A fake device whose feature-list deliveries go to the real processing.
class ProcessingDevice : public testing::FakeDevice {
  public:
    using FakeDevice::FakeDevice;
    // Passes item, address, instance and bytes on unchanged and adds the device and the KT5 table
    // that the free function needs.
    QXResult_enum onFeatureListData(FeatureItem* item, std::uint32_t address,
                                    std::uint32_t instance, const std::uint8_t* data,
                                    std::uint32_t length) override {
        // The trlab:: qualifier is needed: inside this class the plain name finds the member
        // itself, which hides the free function of the same name.
        return trlab::onFeatureListData(*this, kt5FeatureInitMap(), item, address, instance, data,
                                        length);
    }
};

using CountingModule = testing::StubModule;

// Used in two ways: as the expected order of the roots after a full list, and as the filter in
// rootNames(). A root missing here would be left out of every comparison made with rootNames().
const std::vector<std::string> kAllRootsInOrder = {
    "SYSTEM", "FEATURES", "STATUS", "DEMODS", "OSCS",   "MODS",    "PLLS", "PIDS",  "IMPS",
    "SIGINS", "SIGOUTS",  "SCOPES", "DIOS",   "AUXINS", "AUXOUTS", "CPUS", "XPORTS"};

class FeatureListProcessingTest : public ::testing::Test {
  protected:
    // The state must exist before it is polled. A failed assertion here makes GoogleTest skip the
    // test body, so the tests can rely on a created state that has already asked for the header.
    void SetUp() override {
        ASSERT_EQ(DeviceStateCreate(device), QX_SUCCESS);
        ASSERT_EQ(DeviceStatePoll(device), QX_SUCCESS);  // header requested: state 2
    }

    // Dereferences without a check, so it may be called only after DeviceStateCreate has filled
    // deviceState, which SetUp does for the fixture's device.
    DeviceState& state() { return *device.deviceState; }

    // Acts as the instrument's answer to a read. The result is handed back instead of asserted,
    // because several tests expect a refusal here.
    QXResult_enum deliver(std::uint32_t address, const std::vector<std::uint8_t>& data) {
        return DeviceStateUpdateRegisters(device, address, static_cast<std::uint32_t>(data.size()),
                                          data.data());
    }

    // Header, whole list and HWINFO: the download then waits for the second whole list.
    void reachFinalState(const std::vector<std::uint8_t>& image) {
        // The first 12 bytes of an image are the list header, which carries the announced list
        // length at offset 8. The assertions in this helper leave only the helper when they fail,
        // not the calling test. The HWINFO bytes 0D 00 00 00 are one little-endian word, 0x0D,
        // which must give hardware revision 5 while hwInfo keeps the word itself.
        ASSERT_EQ(deliver(kFeatureListAddress, {image.begin(), image.begin() + 12}), QX_SUCCESS);
        ASSERT_EQ(state().featureListState, FeatureListState::kAwaitList);
        ASSERT_EQ(deliver(kFeatureListAddress, image), QX_SUCCESS);
        ASSERT_EQ(state().featureListState, FeatureListState::kAwaitBoardRegister);
        ASSERT_EQ(deliver(testing::fullListHwInfoAddress(), {0x0D, 0, 0, 0}), QX_SUCCESS);
        ASSERT_EQ(state().featureListState, FeatureListState::kAwaitListAgain);
        EXPECT_EQ(state().hwRevision, 5u);
        EXPECT_EQ(state().hwInfo, 0x0Du);
    }

    // Answers every read request the groups sent with zeros of the asked length, except the
    // 32-bit registers in `registers` (address, word), which answer their word.
    void answerInitialReads(const std::map<std::uint32_t, std::uint32_t>& registers = {}) {
        // An answer can lead to further reads, so one pass may not be enough. The limit of four
        // rounds ends the loop even if some read stays outstanding; the caller's checks then show
        // it.
        for (int round = 0; round < 4 && state().epNodes.bringUpHold.outstandingReads() > 0;
             ++round) {
            DeviceStatePoll(device);
            // Takes the operations out and leaves an empty list, so whatever the deliveries below
            // add goes to the next round and cannot disturb the vector being walked.
            const auto ops = std::exchange(device.ops, {});
            for (const auto& op : ops) {
                if (op.kind == testing::OutOp::kWrite) {
                    // Kept here because the exchange above has already removed the write from
                    // device.ops, where a test could no longer find it.
                    writesSeen.push_back(op);
                }
                // Reads of the list aperture are left alone, since zeros there would count as a
                // list delivery. Empty reads and reads above 0x10000 bytes get no answer either.
                if (op.kind == testing::OutOp::kRead && op.address != kFeatureListAddress &&
                    op.length != 0 && op.length <= 0x10000) {
                    std::vector<std::uint8_t> bytes(op.length, 0);
                    for (const auto& [address, word] : registers) {
                        // The word is placed only if all four of its bytes lie in the block. For a
                        // read of 0x20 bytes at 0x100, register 0x110 has offset 0x10, and 0x14
                        // fits; register 0x11E would need 0x22 bytes and is skipped. The first
                        // comparison must stay in front: without it the unsigned subtraction would
                        // wrap for a register below the block.
                        if (address >= op.address && address - op.address + 4 <= op.length) {
                            std::memcpy(bytes.data() + (address - op.address), &word, 4);
                        }
                    }
                    deliver(op.address, bytes);
                }
            }
        }
    }

    // Register writes the answering polls sent.
    std::vector<testing::OutOp> writesSeen;

    std::vector<std::string> rootNames() {
        std::vector<std::string> names;
        for (const auto& child : state().tree->node->children()) {
            // Children with other names are passed over, so the tests compare only the known
            // groups. The names keep the order of the tree, and a root built twice would appear
            // twice.
            if (std::find(kAllRootsInOrder.begin(), kAllRootsInOrder.end(), child->name()) !=
                kAllRootsInOrder.end()) {
                names.push_back(child->name());
            }
        }
        return names;
    }

    // GoogleTest creates the fixture anew for every test, so no test sees the state, operations or
    // notifications of another.
    ProcessingDevice device{testing::nextSerial()};
};

TEST_F(FeatureListProcessingTest, FullListBuildsEveryRootInOrderAndAnnouncesTheDevice) {
    LogCapture log;
    const auto image = testing::listImage(testing::fullFeatureList());
    reachFinalState(image);
    // Nothing may be announced yet: the groups are built only by the delivery that follows, and
    // their initial reads are still to come.
    EXPECT_TRUE(device.notifications.empty());
    ASSERT_EQ(deliver(kFeatureListAddress, image), QX_SUCCESS);
    answerInitialReads();

    EXPECT_EQ(state().featureListState, FeatureListState::kDone);
    EXPECT_TRUE(log.contains("FEATURELIST_DONE!"));
    EXPECT_EQ(rootNames(), kAllRootsInOrder);
    ASSERT_TRUE(device.featureList);
    auto records = testing::fullFeatureList();
    // Records are picked by their feature code; 3 is DEMODS.
    const TestFeatureRecord& demods = testing::recordOf(records, 3);
    std::string name = demods.name;
    // Record names are padded with blanks, while the lookup wants the bare name. For "DEMODS  "
    // the last other character is at index 5, so everything from index 6 is erased.
    name.erase(name.find_last_not_of(' ') + 1);
    // In a range, element 0 is the base address, element 2 the distance between instances and
    // element 3 the number of instances. The other tests index ranges in the same way.
    EXPECT_EQ(device.featureList->getFeature(name).instanceCount(), demods.ranges[0][3]);
    EXPECT_EQ(device.featureList->entries().size(), records.size());
    // Announced once, when the last initial read of the groups was answered.
    ASSERT_EQ(device.notifications.size(), 1u);
    EXPECT_EQ(device.notifications[0].second, static_cast<std::uint32_t>(QX_DEVICE_ADDED));
    // The loop checks nothing if XPORTS is missing, but the comparison of the root names above has
    // already covered that case.
    for (const auto& child : state().tree->node->children()) {
        if (child->name() == "XPORTS") {
            EXPECT_NE(child->property("note"), nullptr);
        }
    }
}

// A server started against an instrument that a lab has set up before: bring-up only reads.
// The instrument's selections stand (DEMODS/0 on input 1 with oscillator 2, DEMODS/2 on input
// 0, PLLS/0 on input 2), nothing is written back, and the demodulators' input index, which
// scales their samples, is the one their nodes show.
TEST_F(FeatureListProcessingTest, BringUpAgainstAConfiguredInstrumentWritesNothing) {
    auto records = testing::fullFeatureList();
    const auto& demods = testing::recordOf(records, 3).ranges[0];
    const auto& plls = testing::recordOf(records, 16).ranges[0];
    const std::uint32_t demodBase = demods[0];
    const std::uint32_t demodStride = demods[2];
    // Register words of an instrument in use. The word at a demodulator's base selects its input
    // and the one 16 above it the oscillator; instance n lies n strides further on. Demodulators 0
    // to 5 thus hold inputs 1, 1, 0, 3, 5 and 4. Registers not named here answer zero.
    const std::map<std::uint32_t, std::uint32_t> configured = {
        {demodBase, 1},
        {demodBase + 16, 2},
        {demodBase + 1 * demodStride, 1},
        {demodBase + 2 * demodStride, 0},
        {demodBase + 3 * demodStride, 3},
        {demodBase + 4 * demodStride, 5},
        {demodBase + 5 * demodStride, 4},
        {plls[0], 2},
        {plls[0] + plls[2], 1},
    };
    const auto image = testing::listImage(records);
    reachFinalState(image);
    ASSERT_EQ(deliver(kFeatureListAddress, image), QX_SUCCESS);
    answerInitialReads(configured);
    ASSERT_EQ(state().featureListState, FeatureListState::kDone);
    // One more poll sends what bring-up may still have queued after the last answer. Those
    // operations remain in device.ops, so their writes are added to the ones the helper has
    // gathered.
    DeviceStatePoll(device);
    for (const auto& op : device.ops) {
        if (op.kind == testing::OutOp::kWrite) {
            writesSeen.push_back(op);
        }
    }
    // Writes that touch no setting: the input LEDs' blinking and the PID update strobe.
    const auto& sigins = testing::recordOf(records, 5).ranges[0];
    const std::uint32_t pidUpdate = testing::recordOf(records, 19).ranges[0][0];
    for (const auto& op : writesSeen) {
        // Offset 16 of the first and the second signal input is the LED register. A write to any
        // other address, apart from the PID strobe, fails the test and is reported with its word
        // and address.
        const bool led = op.address == sigins[0] + 16 || op.address == sigins[0] + sigins[2] + 16;
        if (!led && op.address != pidUpdate) {
            ADD_FAILURE() << "bring-up wrote " << op.word() << " at 0x" << std::hex << op.address;
        }
    }

    // Indexed by demodulator, with the same values as the configured words above. Each is checked
    // twice: as the reply of the node and as the cached index in the state, and the two must
    // agree.
    const std::uint32_t inputs[6] = {1, 1, 0, 3, 5, 4};
    for (std::uint32_t n = 0; n < 6; ++n) {
        const std::string path = "DEMODS/" + std::to_string(n) + "/ADCSELECT";
        ASSERT_EQ(testing::getNode(device, path), QX_SUCCESS);
        EXPECT_EQ(testing::drainReplies(device).back().integer(), inputs[n]) << path;
        EXPECT_EQ(state().demodInputIndex[n], inputs[n]) << path;
    }
    ASSERT_EQ(testing::getNode(device, "DEMODS/0/OSCSELECT"), QX_SUCCESS);
    EXPECT_EQ(testing::drainReplies(device).back().integer(), 2);
    ASSERT_EQ(testing::getNode(device, "PLLS/0/ADCSELECT"), QX_SUCCESS);
    EXPECT_EQ(testing::drainReplies(device).back().integer(), 2);
    ASSERT_EQ(testing::getNode(device, "PLLS/1/ADCSELECT"), QX_SUCCESS);
    EXPECT_EQ(testing::drainReplies(device).back().integer(), 1);
}

// Listings filter on "setting" and "nolist" as Booleans: every group keeps them so, for each
// node it builds.
TEST_F(FeatureListProcessingTest, EveryNodeKeepsSettingAndNolistAsBooleans) {
    const auto image = testing::listImage(testing::fullFeatureList());
    reachFinalState(image);
    ASSERT_EQ(deliver(kFeatureListAddress, image), QX_SUCCESS);
    answerInitialReads();
    std::size_t settings = 0;
    // The lambda calls itself, so it needs a named std::function that it can capture by reference;
    // auto could not be used inside its own initialiser. The path is built up on the way down only
    // to make a failure message readable.
    std::function<void(const TreeNode&, const std::string&)> walk = [&](const TreeNode& node,
                                                                       const std::string& path) {
        for (const char* key : {"setting", "nolist"}) {
            if (const NodeProperty* value = node.property(key)) {
                EXPECT_TRUE(std::holds_alternative<bool>(*value)) << path << " " << key;
                settings += std::string(key) == "setting" ? 1 : 0;
            }
        }
        for (const auto& child : node.children()) {
            walk(*child, path + "/" + child->name());
        }
    };
    walk(*state().tree->node, "");
    // Guards against an empty pass: if the tree had no "setting" property at all, the walk would
    // check nothing and still succeed.
    EXPECT_GT(settings, 0u);
}

TEST_F(FeatureListProcessingTest, OfTwoRecordsWithTheSameCodeOnlyTheLaterIsBuilt) {
    auto records = testing::fullFeatureList();
    // A copy and not a reference, because the insert below moves the elements of the vector. The
    // later record must have more than one instance, or it could not be told from the earlier one,
    // which is given exactly one.
    const TestFeatureRecord later = testing::recordOf(records, 3);
    ASSERT_GT(later.ranges[0][3], 1u);
    TestFeatureRecord earlier = later;
    earlier.ranges[0][3] = 1;
    const auto at = std::find_if(records.begin(), records.end(),
                                 [](const TestFeatureRecord& r) { return r.code == 3; });
    records.insert(at, earlier);
    const auto image = testing::listImage(records);
    reachFinalState(image);
    ASSERT_EQ(deliver(kFeatureListAddress, image), QX_SUCCESS);
    answerInitialReads();
    ASSERT_EQ(state().featureListState, FeatureListState::kDone);

    std::vector<std::uint32_t> counts;
    // Both records share the same base address, so an item built from the earlier one would show
    // up here as an additional count of 1.
    for (const FeatureItem& item : state().featureMap.items) {
        if (item.filled && item.base == later.ranges[0][0]) {
            counts.push_back(item.count);
        }
    }
    EXPECT_EQ(counts, (std::vector<std::uint32_t>{later.ranges[0][3]}));
    // The feature list keeps both; the name points to the later one.
    EXPECT_EQ(device.featureList->entries().size(), records.size());
    std::string name = later.name;
    name.erase(name.find_last_not_of(' ') + 1);
    EXPECT_EQ(device.featureList->getFeature(name).instanceCount(), later.ranges[0][3]);
}

TEST_F(FeatureListProcessingTest, ListWithoutSystemRecordNeverLeavesState3) {
    auto records = testing::fullFeatureList();
    records.erase(std::find_if(records.begin(), records.end(),
                               [](const TestFeatureRecord& r) { return r.code == 12; }));
    const auto image = testing::listImage(records);
    // The deliveries are made by hand because reachFinalState() asserts the step to
    // kAwaitBoardRegister, which this list must not reach. The list itself is accepted with
    // success; only the state stays where it was.
    ASSERT_EQ(deliver(kFeatureListAddress, {image.begin(), image.begin() + 12}), QX_SUCCESS);
    ASSERT_EQ(deliver(kFeatureListAddress, image), QX_SUCCESS);
    EXPECT_EQ(state().featureListState, FeatureListState::kAwaitList);
}

TEST_F(FeatureListProcessingTest, PaddingBetweenAndAfterRecordsChangesNothing) {
    auto records = testing::fullFeatureList();
    // The padding has to be stepped over in both whole deliveries, the one inside
    // reachFinalState() and the one that builds the groups.
    for (auto& r : records) {
        r.paddingAfter = 4;
    }
    records[3].paddingAfter = 3;  // odd padding moves the next record off word alignment
    const auto image = testing::listImage(records);
    reachFinalState(image);
    ASSERT_EQ(deliver(kFeatureListAddress, image), QX_SUCCESS);
    EXPECT_EQ(state().featureListState, FeatureListState::kDone);
    EXPECT_EQ(rootNames(), kAllRootsInOrder);
}

TEST_F(FeatureListProcessingTest, MalformedRecordsRefuseTheWholeDelivery) {
    struct Case {
        const char* what;
        std::uint32_t length;
        const char* logged;
    };
    // The first length points past the end of the delivered bytes. The other two are too small to
    // cover even the record head; a length of zero would also give a reader no way to move on to
    // the next record.
    const Case cases[] = {
        {"overlong", 4000, " - length exceeds remaining data in the buffer: "},
        {"zero length", 0, " - length is below the record head"},
        {"head only half", 8, " - length is below the record head"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own device, so a refusal in one case cannot influence the next. The
        // fixture's device takes no part, which is why a local deliverTo replaces deliver().
        ProcessingDevice fresh{testing::nextSerial()};
        ASSERT_EQ(DeviceStateCreate(fresh), QX_SUCCESS);
        DeviceStatePoll(fresh);
        auto records = testing::fullFeatureList();
        testing::recordOf(records, 3).lengthOverride = c.length;  // DEMODS
        const auto image = testing::listImage(records);
        auto deliverTo = [&fresh](std::uint32_t address, const std::vector<std::uint8_t>& data) {
            return DeviceStateUpdateRegisters(fresh, address,
                                              static_cast<std::uint32_t>(data.size()), data.data());
        };
        LogCapture log;
        // The header is accepted even in the damaged images, since these 12 bytes contain no
        // record. The refusal comes with the whole list and leaves the state at kAwaitList.
        ASSERT_EQ(deliverTo(kFeatureListAddress, {image.begin(), image.begin() + 12}), QX_SUCCESS);
        EXPECT_EQ(deliverTo(kFeatureListAddress, image), QX_ERROR_LENGTH);
        EXPECT_EQ(fresh.deviceState->featureListState, FeatureListState::kAwaitList);
        EXPECT_TRUE(log.contains(c.logged));
        EXPECT_TRUE(log.contains("Feature 'DEMODS  ': (code=3, version="));
        // Nothing of the delivery was stored: no HWINFO request went out.
        EXPECT_EQ(fresh.deviceState->hwInfoRow, -1);
    }
}

TEST_F(FeatureListProcessingTest, RecordsEndWhereTheListEnds) {
    auto records = testing::fullFeatureList();
    const auto image = testing::listImage(records);
    // Bytes beyond the announced list are no records, however they look.
    std::vector<std::uint8_t> longer = image;
    // Adds 32 bytes behind the list, 8 that could be taken for the start of a record and 24 of
    // filler. The length in the header stays as it was, so they must be ignored in both whole
    // deliveries.
    longer.insert(longer.end(), {0x33, 0, 1, 0, 0xFF, 0xFF, 0, 0});
    longer.resize(longer.size() + 24, 0x41);
    reachFinalState(longer);
    ASSERT_EQ(deliver(kFeatureListAddress, longer), QX_SUCCESS);
    EXPECT_EQ(state().featureListState, FeatureListState::kDone);

    // A record that reaches past the announced end is refused.
    ProcessingDevice other{testing::nextSerial()};
    ASSERT_EQ(DeviceStateCreate(other), QX_SUCCESS);
    DeviceStatePoll(other);
    std::vector<std::uint8_t> cut = image;
    // Lowers the announced length by 8 while all bytes are still delivered. The last record no
    // longer fits into the announced list, which shows that the header's length is the limit and
    // not the size of the delivery.
    const std::uint32_t shorter = readLE<std::uint32_t>(cut.data() + 8) - 8;
    writeLE<std::uint32_t>(cut.data() + 8, shorter);
    ASSERT_EQ(DeviceStateUpdateRegisters(other, kFeatureListAddress, 12, cut.data()), QX_SUCCESS);
    LogCapture log;
    EXPECT_EQ(DeviceStateUpdateRegisters(other, kFeatureListAddress,
                                         static_cast<std::uint32_t>(cut.size()), cut.data()),
              QX_ERROR_LENGTH);
    EXPECT_TRUE(log.contains(" - length exceeds remaining data in the buffer: "));
    EXPECT_EQ(other.deviceState->featureListState, FeatureListState::kAwaitList);
}

TEST_F(FeatureListProcessingTest, FailingGroupStopsTheProcessingWithAnEmptyRoot) {
    auto records = testing::fullFeatureList();
    // The shortened record still passes the first whole delivery, so reachFinalState() succeeds.
    // The number of ranges matters only when the group is built by the second one.
    testing::recordOf(records, 3).ranges.pop_back();  // DEMODS needs two ranges
    const auto image = testing::listImage(records);
    reachFinalState(image);
    LogCapture log;
    EXPECT_EQ(deliver(kFeatureListAddress, image), QX_ERROR_LENGTH);
    EXPECT_TRUE(log.contains("Error in KT5ProcessFeature: 32784"));
    EXPECT_EQ(state().featureListState, FeatureListState::kAwaitListAgain);
    EXPECT_FALSE(log.contains("FEATURELIST_DONE!"));
    const auto names = rootNames();
    // The root is created before the group's own processing, so it stays behind when that fails.
    // The state also remains at kAwaitListAgain.
    EXPECT_NE(std::find(names.begin(), names.end(), "DEMODS"), names.end());
    // OSCS comes after DEMODS in the processing order and was not built.
    EXPECT_EQ(std::find(names.begin(), names.end(), "OSCS"), names.end());
}

// A group whose nodes cannot be registered (here the FEATURES block's range has no
// instance) is the device's failure: the processing ends with a device exception, which
// ends that device only, and not with the plain error that would end the server.
TEST_F(FeatureListProcessingTest, GroupThatCannotBeBuiltEndsTheDeviceNotTheServer) {
    auto records = testing::fullFeatureList();
    auto& range = testing::recordOf(records, 17).ranges.front();
    range[2] = 0x1600003c;
    range[3] = 0;
    const auto image = testing::listImage(records);
    reachFinalState(image);
    // A normal return fails the test whatever its result code, because the failure has to arrive
    // as a QXDeviceException. An exception of an unrelated type is not caught here and GoogleTest
    // reports it.
    try {
        deliver(kFeatureListAddress, image);
        ADD_FAILURE() << "the list was built";
    } catch (const QXDeviceException& failure) {
        EXPECT_NE(std::string(failure.what()).find("Feature 'FEATURES'"), std::string::npos)
            << failure.what();
    }
}

TEST_F(FeatureListProcessingTest, RefreshableGroupsGetRootsEvenWhenNotAnnounced) {
    auto full = testing::fullFeatureList();
    std::vector<TestFeatureRecord> records = {testing::recordOf(full, 12),
                                              testing::recordOf(full, 17)};
    const auto image = testing::listImage(records);
    reachFinalState(image);
    ASSERT_EQ(deliver(kFeatureListAddress, image), QX_SUCCESS);
    // Only SYSTEM and FEATURES are in the list. The other four are the refreshable groups, and
    // they appear in the same relative order as in a full list.
    EXPECT_EQ(rootNames(), (std::vector<std::string>{"SYSTEM", "FEATURES", "DEMODS", "PLLS",
                                                     "SIGOUTS", "AUXOUTS"}));
}

TEST_F(FeatureListProcessingTest, DeliveryWithoutRecordsInState5RefreshesButDoesNotFinish) {
    auto full = testing::fullFeatureList();
    const auto image = testing::listImage({testing::recordOf(full, 12)});
    reachFinalState(image);
    // Added after the first whole list, so the wrapper map checked below can only come from the
    // delivery without records.
    auto module = std::make_shared<CountingModule>();
    device.modules.push_back(module);
    const auto firstList = device.featureList;
    const auto headerOnly = testing::listImage({});
    ASSERT_EQ(headerOnly.size(), 12u);
    LogCapture log;
    ASSERT_EQ(deliver(kFeatureListAddress, headerOnly), QX_SUCCESS);
    EXPECT_EQ(state().featureListState, FeatureListState::kAwaitListAgain);
    // Neither the completion message nor an error may be logged: a list without records is
    // accepted but does not end the download.
    EXPECT_TRUE(log.lines.empty());
    ASSERT_TRUE(device.featureList);
    EXPECT_NE(device.featureList, firstList);
    EXPECT_TRUE(device.featureList->entries().empty());
    EXPECT_TRUE(module->nodeWrapperMap());
    // Only the four refreshable groups get roots, empty.
    EXPECT_EQ(rootNames(), (std::vector<std::string>{"DEMODS", "PLLS", "SIGOUTS", "AUXOUTS"}));
    EXPECT_EQ(state().readBatches, 0);
    EXPECT_TRUE(device.notifications.empty());
}

TEST_F(FeatureListProcessingTest, ProcessingAgainBuildsEachGroupOnce) {
    const auto image = testing::listImage(testing::fullFeatureList());
    reachFinalState(image);
    ASSERT_EQ(deliver(kFeatureListAddress, image), QX_SUCCESS);
    // Totals after the first build. The second run through the download must end with the same
    // numbers, since a group registered twice would raise them.
    const std::uint32_t itemsAfterFirst = state().featureMap.filledCount;
    const std::size_t endpointsAfterFirst = state().tree->endpoints.size();
    // An invalid address restarts the whole download.
    state().featureListState = FeatureListState::kRequestHeader;
    DeviceStatePoll(device);
    reachFinalState(image);
    ASSERT_EQ(deliver(kFeatureListAddress, image), QX_SUCCESS);
    EXPECT_EQ(rootNames(), kAllRootsInOrder);
    EXPECT_EQ(state().featureMap.filledCount, itemsAfterFirst);
    EXPECT_EQ(state().tree->endpoints.size(), endpointsAfterFirst);
}

TEST_F(FeatureListProcessingTest, DeliveryInStateSixRebuildsListAndMapsOnly) {
    const auto image = testing::listImage(testing::fullFeatureList());
    reachFinalState(image);
    ASSERT_EQ(deliver(kFeatureListAddress, image), QX_SUCCESS);
    // The groups are already built when this module joins, so a map found in it later proves that
    // the delivery in the finished state hands out maps again.
    auto module = std::make_shared<CountingModule>();
    device.modules.push_back(module);
    const auto firstList = device.featureList;
    // The capture begins after the download has finished, so the completion message it finds
    // belongs to the repeated delivery.
    LogCapture log;
    ASSERT_EQ(deliver(kFeatureListAddress, image), QX_SUCCESS);
    EXPECT_NE(device.featureList, firstList);
    EXPECT_TRUE(module->nodeWrapperMap());
    EXPECT_TRUE(log.contains("FEATURELIST_DONE!"));
    EXPECT_FALSE(log.contains("Error"));
}

TEST_F(FeatureListProcessingTest, PartOfTheListAfterTheDownloadKeepsTheList) {
    const auto image = testing::listImage(testing::fullFeatureList());
    reachFinalState(image);
    ASSERT_EQ(deliver(kFeatureListAddress, image), QX_SUCCESS);
    const auto list = device.featureList;
    // A client's raw reads of four bytes at the aperture and of a piece inside it.
    EXPECT_EQ(deliver(kFeatureListAddress, {'F', 'E', 'A', 'T'}), QX_ERROR_LENGTH);
    // A piece of 32 bytes from offset 16 has no header at its start. Both partial deliveries are
    // refused, and the device must keep the very same list object, not an equal copy.
    EXPECT_EQ(deliver(kFeatureListAddress + 16, {image.begin() + 16, image.begin() + 48}),
              QX_ERROR_LENGTH);
    EXPECT_EQ(device.featureList, list);
    EXPECT_EQ(state().featureListState, FeatureListState::kDone);
}

TEST_F(FeatureListProcessingTest, MoreInstancesThanTheTablesHoldAreCutAndLogged) {
    auto records = testing::fullFeatureList();
    testing::recordOf(records, 4).ranges[0][3] = 20;  // OSCS: 8 fit
    auto& demods = testing::recordOf(records, 3).ranges;
    // Both ranges of DEMODS announce more than fit. The logged number is that of the first range,
    // 100. Cutting is no error: the delivery succeeds with 8 demodulators.
    demods[0][3] = 100;
    demods[1][3] = 200;
    const auto image = testing::listImage(records);
    reachFinalState(image);
    LogCapture log;
    ASSERT_EQ(deliver(kFeatureListAddress, image), QX_SUCCESS);
    EXPECT_EQ(state().oscCount, 8u);
    EXPECT_EQ(state().demodCount, 8u);
    EXPECT_TRUE(log.contains("Feature OSCS announces 20 instances, only 8 can be built"));
    EXPECT_TRUE(log.contains("Feature DEMODS announces 100 instances, only 8 can be built"));
}

// A range announcing a million instances (a fuzzed list did, and building them exhausted the
// memory) is mapped and built with 256; the rest is logged.
TEST_F(FeatureListProcessingTest, ARangeAnnouncingMillionsIsBuiltWithAFewHundred) {
    auto records = testing::fullFeatureList();
    auto& plls = testing::recordOf(records, 16).ranges[0];
    plls[0] = 0x40000000;  // room above every other range
    // With a stride of 0x100 the million instances would end at 0x4F424000, still within 32 bits,
    // so it is the limit on instances that cuts the range and not an address overflow.
    plls[2] = 0x100;
    plls[3] = 1000000;
    const auto image = testing::listImage(records);
    reachFinalState(image);
    LogCapture log;
    ASSERT_EQ(deliver(kFeatureListAddress, image), QX_SUCCESS);
    EXPECT_EQ(state().pllCount, 256u);
    EXPECT_TRUE(log.contains("Feature PLLS announces 1000000 instances, only 256 can be built"));
}

// Every impedance channel has a module of its own that follows every channel, so the cost of
// the channels grows with their square: a list announcing 256 (a fuzzed one did) took seconds
// and hundreds of megabytes. No more channels are built than a module follows.
TEST_F(FeatureListProcessingTest, ImpedanceChannelsAreBuiltOnlyAsFarAsTheirModulesFollow) {
    auto records = testing::fullFeatureList();
    auto& imps = testing::recordOf(records, 20).ranges[0];
    imps[0] = 0x40000000;  // room above every other range
    imps[2] = 0x100;
    imps[3] = 256;
    const auto image = testing::listImage(records);
    reachFinalState(image);
    LogCapture log;
    ASSERT_EQ(deliver(kFeatureListAddress, image), QX_SUCCESS);
    // Counted by module type because the device's module list may hold modules of other kinds too.
    // The nodes must agree with it: channels count from 0, so IMPS/7 is the last to exist and
    // IMPS/8 must be missing.
    EXPECT_EQ(std::count_if(device.modules.begin(), device.modules.end(),
                            [](const auto& m) { return m->getModuleType() == "impedance"; }),
              8);
    EXPECT_TRUE(log.contains("Feature IMPS announces 256 instances, only 8 can be built"));
    EXPECT_TRUE(testing::findNode(device, "IMPS/7/ENABLE"));
    EXPECT_FALSE(testing::findNode(device, "IMPS/8"));
}

TEST_F(FeatureListProcessingTest, FeaturesBlockGivesTheDeviceFlags) {
    const auto image = testing::listImage(testing::fullFeatureList());
    reachFinalState(image);
    ASSERT_EQ(deliver(kFeatureListAddress, image), QX_SUCCESS);
    EXPECT_EQ(device.deviceFlags, 0u);
    const std::uint32_t base = testing::fullListFeaturesBase();
    // The block was asked for once.
    EXPECT_EQ(std::count_if(device.ops.begin(), device.ops.end(),
                            [base](const testing::OutOp& op) {
                                return op.kind == testing::OutOp::kRead && op.address == base;
                            }),
              1);
    std::vector<std::uint8_t> block(60, 0);
    // The flags are the little-endian 64-bit word in bytes 52 to 59 of the 60-byte block. Byte 52
    // is the lowest, giving 0x80, and byte 59 the highest, giving 0x01 in the top byte: together
    // 0x0100000000000080.
    block[52] = 0x80;
    block[59] = 0x01;
    // These 56 bytes already contain the marked byte 52 but not byte 59. The flags must stay 0, so
    // a partial block is not taken over in part.
    ASSERT_EQ(deliver(base, std::vector<std::uint8_t>(block.begin(), block.begin() + 56)),
              QX_SUCCESS);
    EXPECT_EQ(device.deviceFlags, 0u);  // not a whole block
    ASSERT_EQ(deliver(base, block), QX_SUCCESS);
    EXPECT_EQ(device.deviceFlags, 0x0100000000000080ull);
    EXPECT_EQ(deviceTypeFromFlags(device.deviceFlags), "KT5IS");
}

TEST_F(FeatureListProcessingTest, BaseEntriesCheckTheirPayload) {
    const auto entry1 = kt5FeatureInitMap().find(1);
    const auto entry2 = kt5FeatureInitMap().find(2);
    const std::uint8_t bytes[4] = {1, 2, 3, 4};
    // Entry 1 wants four bytes of payload and refuses three, whereas entry 2 accepts none at all,
    // even with a null pointer. A code without an entry is looked up as a null pointer.
    EXPECT_EQ(initFeatureGroup(device, entry1, 1, "BASE    ", bytes, 3), QX_ERROR_LENGTH);
    EXPECT_EQ(initFeatureGroup(device, entry1, 1, "BASE    ", bytes, 4), QX_SUCCESS);
    EXPECT_EQ(initFeatureGroup(device, entry2, 1, "INFO    ", nullptr, 0), QX_SUCCESS);
    EXPECT_EQ(kt5FeatureInitMap().find(21), nullptr);
}

TEST_F(FeatureListProcessingTest, ShortHwInfoDeliveryIsAskedForAgain) {
    const auto image = testing::listImage(testing::fullFeatureList());
    ASSERT_EQ(deliver(kFeatureListAddress, {image.begin(), image.begin() + 12}), QX_SUCCESS);
    ASSERT_EQ(deliver(kFeatureListAddress, image), QX_SUCCESS);
    ASSERT_EQ(state().featureListState, FeatureListState::kAwaitBoardRegister);
    // Two bytes do not make up the HWINFO word. The delivery is refused and the state keeps
    // waiting, so the request has to be repeated.
    EXPECT_EQ(deliver(testing::fullListHwInfoAddress(), {0x0D, 0}), QX_ERROR_LENGTH);
    EXPECT_EQ(state().featureListState, FeatureListState::kAwaitBoardRegister);
    // Drops the earlier requests, so the first operation found at the end is one sent after the
    // short answer. Two polls are needed around the advance: the first starts the wait on the fake
    // clock and the second finds it over.
    device.ops.clear();
    DeviceStatePoll(device);  // starts the 400 ms
    device.advance(std::chrono::milliseconds(400));
    DeviceStatePoll(device);
    ASSERT_FALSE(device.ops.empty());
    EXPECT_EQ(device.ops.front().address, testing::fullListHwInfoAddress());
}

}  // namespace
}  // namespace trlab
