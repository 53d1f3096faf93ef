// The PIDS group: the tree and its descriptions, the control word with its channel bounds,
// the float words, the rate and status fan-out, set-point selection and tip protection, the
// PID update register after every write, and the faults of counts and deliveries.
#include "nodegroups/pids/pids.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "device/bringup/group_roots.h"
#include "device/state/device_poll.h"
#include "device/state/shadow_word.h"
#include "nodegroups/group_fixture.h"
#include "nodegroups/option_tables.h"
#include "nodegroups/pids/pid_encodings.h"

namespace trlab::testing {
namespace {

// Builds the PID group on three register ranges and drives it from both sides: sets and gets by
// node path, and words delivered as if the device had sent them. Several leaves are fields of one
// shared register word, so a test often sets one leaf and checks both the echo and the whole word.
// Replies are sorted by their tags into answers to a request and notifications of a change. Writes
// to the device appear in device.ops after DeviceStatePoll, where the update register must follow
// the data. The last test calls the encoding functions directly, without a device.
constexpr std::uint32_t kCommonBase = 0x7000;
// Offsets used below within a PID's block: 0 is the control word, 16 ERROR, 20 SETPOINT, 52
// SETPOINTSELECT and 56 the tip protection word. In the common block, 0 is the update register, 4
// the rate word and 8 the status word.
constexpr std::uint32_t kPidBase = 0x7100;
constexpr std::uint32_t kPidStride = 0x100;
// The builder insists on this third range, with one instance per PID, even though no test delivers
// to it.
constexpr std::uint32_t kThirdBase = 0x7800;

class PidsTest : public GroupFixture {
  protected:
    QXResult_enum buildPids(std::uint32_t pids = 4, std::uint32_t common = 1) {
        const QXResult_enum result = build<NodeDefs::KT5::PIDs>(
            createPIDsEPs,
            {{kCommonBase, common, 0x40}, {kPidBase, pids, kPidStride}, {kThirdBase, pids, 0x40}},
            "PIDS    ");
        // Replies and device operations caused by building are thrown away, so a test sees just
        // its own traffic. The result is taken beforehand and returned unchanged.
        drainReplies(device);
        device.ops.clear();
        return result;
    }
    static std::string path(std::uint32_t pid, const char* leaf) {
        return "PIDS/" + std::to_string(pid) + "/" + leaf;
    }
    DeviceStateEPNodePtr node(std::uint32_t pid, const char* leaf) {
        return DeviceStateEPNodesGet(state().epNodes, epIdAt(device, path(pid, leaf)));
    }
    // INPUT's bytes hold the entire control word, so this also shows the input channel, the output
    // fields and the enable bit.
    std::uint32_t control(std::uint32_t pid) { return shadowWord(*node(pid, "INPUT")); }
    QXResult_enum deliver(std::uint32_t address, std::uint32_t word) {
        std::uint8_t bytes[4];
        writeLE<std::uint32_t>(bytes, word);
        return DeviceStateUpdateRegisters(device, address, 4, bytes);
    }
    // The value a set echoes (tags 7 and 3), or the answer of a get.
    static Reply taggedReply(const std::vector<Reply>& replies) {
        for (const Reply& r : replies) {
            if (r.header.tagA == 7) {
                return r;
            }
        }
        // ADD_FAILURE records the failure but does not stop the test, so a default reply is
        // returned to let the caller go on.
        ADD_FAILURE() << "no reply to the request";
        return {};
    }
    std::int64_t setAndEcho(std::uint32_t pid, const char* leaf, std::int64_t value) {
        // Old replies must go first: taggedReply returns the first match, which could otherwise be
        // the answer to an earlier request.
        drainReplies(device);
        EXPECT_EQ(setInteger(device, path(pid, leaf), value), QX_SUCCESS) << leaf;
        return taggedReply(drainReplies(device)).integer();
    }
    std::int64_t getInteger(std::uint32_t pid, const char* leaf) {
        drainReplies(device);
        EXPECT_EQ(getNode(device, path(pid, leaf)), QX_SUCCESS);
        return taggedReply(drainReplies(device)).integer();
    }
    double getDouble(std::uint32_t pid, const char* leaf) {
        drainReplies(device);
        EXPECT_EQ(getNode(device, path(pid, leaf)), QX_SUCCESS);
        return taggedReply(drainReplies(device)).number();
    }
    // Notifications (tags 0 and 0xFFFF) as (path, value) pairs in order.
    std::vector<std::pair<int, std::int64_t>> notices(const std::vector<Reply>& replies) {
        std::vector<std::pair<int, std::int64_t>> found;
        for (const Reply& r : replies) {
            // Both tags are checked, so the echo of a set is left out even when it carries a
            // changed value.
            if (r.header.tagA == 0 && r.header.tagB == 0xFFFF) {
                found.emplace_back(static_cast<int>(r.header.epId), r.integer());
            }
        }
        return found;
    }
    // A fresh device state, for cases that build the group again.
    void restart() {
        // The old state is destroyed before SetUp makes the new one, so references and endpoints
        // taken before a restart must not be used after it.
        DeviceStateDestroy(device);
        SetUp();
    }
    // Looks the state up on every call, which keeps it right after restart has replaced the
    // object.
    DeviceState& state() { return *device.deviceState; }
};

TEST_F(PidsTest, TreeListsEveryControllerInOrder) {
    ASSERT_EQ(buildPids(2), QX_SUCCESS);
    ASSERT_EQ(groupRoot->childCount(), 2u);
    const char* leaves[] = {"INPUT", "INPUTCHANNEL", "OUTPUT", "OUTPUTCHANNEL",
                            "OUTPUTDEFAULTENABLE", "OUTPUTDEFAULT", "MONITOROFFSET",
                            "MONITORSCALE", "P", "I", "D", "SETPOINT", "SETPOINTSELECT", "ERROR",
                            "CENTER", "RANGE", "SHIFT", "ENABLE", "RATE", "TIPPROTECT"};
    const char* tip[] = {"ENABLE", "PLL", "ACTIVE", "ACTIVETIMECONSTANT", "ACTIVETHRESHOLD",
                         "INACTIVETIMECONSTANT", "INACTIVETHRESHOLD"};
    int lastEPId = -1;
    for (std::uint32_t pid = 0; pid < 2; ++pid) {
        const auto instance = findNode(device, "PIDS/" + std::to_string(pid));
        ASSERT_TRUE(instance);
        EXPECT_EQ(instance->kind(), 155);
        ASSERT_EQ(instance->childCount(), std::size(leaves));
        for (std::size_t i = 0; i < std::size(leaves); ++i) {
            EXPECT_EQ(instance->children()[i]->name(), leaves[i]);
        }
        const auto tipProtect = instance->children().back();
        ASSERT_EQ(tipProtect->childCount(), std::size(tip));
        for (std::size_t i = 0; i < std::size(tip); ++i) {
            EXPECT_EQ(tipProtect->children()[i]->name(), tip[i]);
            EXPECT_EQ(tipProtect->children()[i]->orderIndex(), static_cast<int>(i) + 1);
        }
        // EPIds follow creation: PID 1's all come after PID 0's.
        const int first = epIdAt(device, path(pid, "INPUT"));
        EXPECT_GT(first, lastEPId);
        lastEPId = epIdAt(device, path(pid, "TIPPROTECT/INACTIVETHRESHOLD"));
    }
    // MONITOROFFSET is the seventh child but has order index 12: the order of creation and the
    // order index are independent for the leaves of a PID.
    EXPECT_EQ(findNode(device, "PIDS/0/MONITOROFFSET")->orderIndex(), 12);
    EXPECT_EQ(state().pidCount, 2u);
    EXPECT_EQ(state().pidUpdateAddress, kCommonBase);
    EXPECT_EQ(state().pidRateEPIds[1], epIdAt(device, path(1, "RATE")));
    // Slots for PIDs that were not built hold -1 and not 0, so they cannot be taken for an
    // endpoint id.
    EXPECT_EQ(state().pidRateEPIds[2], -1);
}

TEST_F(PidsTest, BuilderRefusesRangesThatDoNotFit) {
    // A missing range is an error, whereas the three cases in the loop have all ranges but
    // unusable counts: no common block, two common blocks, or no PIDs. Those succeed and leave the
    // group empty.
    EXPECT_EQ(build<NodeDefs::KT5::PIDs>(createPIDsEPs,
                                         {{kCommonBase, 1, 0x40}, {kPidBase, 4, kPidStride}},
                                         "PIDS    "),
              QX_ERROR_LENGTH);
    EXPECT_EQ(groupRoot->childCount(), 0u);
    for (auto [common, pids] : {std::pair{0u, 4u}, {2u, 4u}, {1u, 0u}}) {
        // A fresh state for each case makes sure that the zero address and count come from this
        // build and not from the one before.
        restart();
        EXPECT_EQ(buildPids(pids, common), QX_SUCCESS);
        EXPECT_EQ(groupRoot->childCount(), 0u);
        EXPECT_EQ(state().pidUpdateAddress, 0u);
        EXPECT_EQ(state().pidCount, 0u);
    }
}

TEST_F(PidsTest, CountsAboveFourBuildFourAndLogTheRest) {
    // 5 is just above the limit, and 17 is more than the 16 entries of the ACTIVE table, so an
    // unchecked loop over the announced count would run past it.
    for (std::uint32_t announced : {5u, 17u}) {
        restart();
        LogCapture log;
        ASSERT_EQ(buildPids(announced), QX_SUCCESS) << announced;
        EXPECT_EQ(groupRoot->childCount(), 4u);
        EXPECT_EQ(state().pidCount, 4u);
        EXPECT_TRUE(log.contains("PIDS announces " + std::to_string(announced) + " instances"));
        // The ACTIVE table names exactly the four built PIDs.
        const auto active = node(0, "TIPPROTECT/ACTIVE");
        // 16 entries of 4 bytes each, one for each of the low 16 status bits; entries without a
        // PID hold -1.
        ASSERT_EQ(active->aux.size(), 64u);
        for (std::uint32_t i = 0; i < 16; ++i) {
            const auto entry = static_cast<int>(readLE<std::uint32_t>(active->aux.data() + 4 * i));
            EXPECT_EQ(entry, i < 4 ? epIdAt(device, path(i, "TIPPROTECT/ACTIVE")) : -1);
        }
        // A status word with every bit set tells the four and no one else.
        ASSERT_EQ(deliver(kCommonBase + 8, 0xFFFFFFFFu), QX_SUCCESS);
        EXPECT_EQ(notices(drainReplies(device)).size(), 4u);
    }
}

TEST_F(PidsTest, DescriptionsCarryTheirKindsAndSharedOptionTables) {
    ASSERT_EQ(buildPids(2), QX_SUCCESS);
    // Gives null when the node or the key is missing, so callers check for null before they read
    // the variant. The pointer refers into a node that the tree owns.
    auto prop = [&](const std::string& p, const char* key) {
        const auto n = findNode(device, p);
        return n ? n->property(key) : nullptr;
    };
    struct Precision {
        const char* leaf;
        std::int64_t digits;  // -1: absent
    };
    const Precision precisions[] = {{"P", 4},        {"ERROR", 4},
                                    {"RATE", 4},     {"TIPPROTECT/ACTIVETHRESHOLD", 5},
                                    {"INPUT", -1},   {"TIPPROTECT/INACTIVETIMECONSTANT", 5},
                                    {"ENABLE", -1}};
    for (const Precision& c : precisions) {
        const NodeProperty* p = prop(path(1, c.leaf), "precision");
        if (c.digits < 0) {
            EXPECT_EQ(p, nullptr) << c.leaf;
        } else {
            ASSERT_NE(p, nullptr) << c.leaf;
            EXPECT_EQ(std::get<std::int64_t>(*p), c.digits) << c.leaf;
            // Precision is kept twice, as a property for the description and as a number on the
            // endpoint, and both must agree.
            EXPECT_EQ(findNode(device, path(1, c.leaf))->endpoint()->precision, c.digits);
        }
    }
    for (const char* readOnly : {"ERROR", "SHIFT", "RATE", "TIPPROTECT/ACTIVE"}) {
        // A leaf that cannot be set lacks both properties altogether; a false value would not do.
        EXPECT_EQ(prop(path(0, readOnly), "setting"), nullptr) << readOnly;
        EXPECT_EQ(prop(path(0, readOnly), "write"), nullptr) << readOnly;
    }
    // The two switches describe their defaults with different types, a boolean here and an integer
    // for ENABLE. std::get throws on the wrong one, so these lines check the type as well as the
    // value.
    EXPECT_EQ(std::get<bool>(*prop(path(0, "OUTPUTDEFAULTENABLE"), "default")), false);
    EXPECT_EQ(std::get<std::int64_t>(*prop(path(0, "ENABLE"), "default")), 0);
    EXPECT_EQ(std::get<std::int64_t>(*prop(path(0, "OUTPUTCHANNEL"), "default")), 6);
    EXPECT_EQ(std::get<std::string>(*prop(path(0, "OUTPUTDEFAULT"), "detailed")), "");
    EXPECT_EQ(prop(path(0, "TIPPROTECT/ACTIVETHRESHOLD"), "default"), nullptr);
    EXPECT_EQ(std::get<double>(*prop(path(0, "TIPPROTECT/ACTIVETIMECONSTANT"), "to")), 1.0e8);
    EXPECT_EQ(std::get<std::string>(*prop(path(0, "TIPPROTECT/ACTIVETHRESHOLD"), "unit")),
              "deg\xC2\xB2");
    EXPECT_EQ(findNode(device, "PIDS/0")->properties().size(), 1u);
    EXPECT_EQ(findNode(device, "PIDS/0/TIPPROTECT")->properties().size(), 1u);

    struct Table {
        const char* leaf;
        std::size_t count;
        const char* last;
    };
    const Table tables[] = {{"INPUT", 11, "Oscillator Frequency [Hz]"},
                            {"OUTPUT", 5, "DIO [5 Volt TTL]"},
                            {"SETPOINTSELECT", 4, "PID n"},
                            {"ENABLE", 2, "ON"},
                            {"OUTPUTDEFAULTENABLE", 2, "ON"},
                            {"TIPPROTECT/ENABLE", 2, "ON"}};
    for (const Table& t : tables) {
        const auto& list0 = std::get<NodeOptionList>(*prop(path(0, t.leaf), "values"));
        const auto& list1 = std::get<NodeOptionList>(*prop(path(1, t.leaf), "values"));
        EXPECT_EQ(list0.count, t.count) << t.leaf;
        // Equal pointers mean one table in memory, not two tables with equal content.
        EXPECT_EQ(list0.first, list1.first) << t.leaf;  // one table for every PID
        EXPECT_EQ(list0.first[t.count - 1].text, t.last) << t.leaf;
        // The last value is one less than the count, as in a table numbered from 0: INPUT has 11
        // entries and ends with 10.
        EXPECT_EQ(list0.first[t.count - 1].value, static_cast<std::int64_t>(t.count) - 1);
    }
    // The three switches each have a table of their own.
    EXPECT_NE(std::get<NodeOptionList>(*prop(path(0, "ENABLE"), "values")).first,
              std::get<NodeOptionList>(*prop(path(0, "TIPPROTECT/ENABLE"), "values")).first);
}

TEST_F(PidsTest, FloatsNarrowToTheWordTheDeviceUses) {
    ASSERT_EQ(buildPids(1), QX_SUCCESS);
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double value;
        std::uint32_t word;
        double echo;
    };
    // 0.1 echoes as the nearest single-precision number, not as the value sent. 1e39 is beyond the
    // float range and becomes infinity with its sign kept, while 3.4028235e38 is a little above
    // the largest float but rounds down to it, 0x7F7FFFFF, and must stay finite.
    const Case cases[] = {
        {0.1, 0x3DCCCCCDu, 0.10000000149011612},
        {1e39, 0x7F800000u, inf},
        {-1e39, 0xFF800000u, -inf},
        {3.4028235e38, 0x7F7FFFFFu, 3.4028234663852886e38},
        {-2.5, 0xC0200000u, -2.5},
    };
    for (const Case& c : cases) {
        drainReplies(device);
        ASSERT_EQ(setDouble(device, path(0, "P"), c.value), QX_SUCCESS);
        EXPECT_EQ(shadowWord(*node(0, "P")), c.word) << c.value;
        EXPECT_EQ(taggedReply(drainReplies(device)).number(), c.echo) << c.value;
    }
    drainReplies(device);
    ASSERT_EQ(setDouble(device, path(0, "P"), std::nan("")), QX_SUCCESS);
    // NaN is unequal to itself, so it cannot be a row in the table above and needs isnan.
    EXPECT_TRUE(std::isnan(taggedReply(drainReplies(device)).number()));

    // Each set goes to the device, also an unchanged one, each write followed by the PID
    // update register.
    ASSERT_EQ(DeviceStatePoll(device), QX_SUCCESS);
    device.ops.clear();
    ASSERT_EQ(setDouble(device, path(0, "SETPOINT"), 1.5), QX_SUCCESS);
    ASSERT_EQ(setDouble(device, path(0, "SETPOINT"), 1.5), QX_SUCCESS);
    ASSERT_EQ(DeviceStatePoll(device), QX_SUCCESS);
    ASSERT_GE(device.ops.size(), 2u);
    // Operations come in pairs, the SETPOINT word at 0x7100 + 20 and then a 1 to the update
    // register. The loop accepts one pair or several, so it does not matter whether the two equal
    // sets are joined into one write.
    for (std::size_t i = 0; i + 1 < device.ops.size(); i += 2) {
        EXPECT_EQ(device.ops[i].address, kPidBase + 20);
        EXPECT_EQ(device.ops[i].word(), std::bit_cast<std::uint32_t>(1.5f));
        EXPECT_EQ(device.ops[i + 1].address, kCommonBase);
        EXPECT_EQ(device.ops[i + 1].word(), 1u);
    }

    // The device's ERROR: told once, refused when short; ERROR and SHIFT take no set.
    drainReplies(device);
    ASSERT_EQ(deliver(kPidBase + 16, std::bit_cast<std::uint32_t>(2.5f)), QX_SUCCESS);
    const auto told = drainReplies(device);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].number(), 2.5);
    EXPECT_EQ(told[0].header.replyFlag, QX_REPLY_TO_SUBSCRIBERS);
    // The same word a second time is no change and stays silent.
    ASSERT_EQ(deliver(kPidBase + 16, std::bit_cast<std::uint32_t>(2.5f)), QX_SUCCESS);
    EXPECT_TRUE(drainReplies(device).empty());
    const std::uint8_t two[2] = {1, 2};
    for (const char* leaf : {"ERROR", "INPUT", "RATE", "SETPOINTSELECT", "TIPPROTECT/ENABLE",
                             "TIPPROTECT/ACTIVE", "OUTPUTDEFAULTENABLE"}) {
        // These handlers expect a 4-byte word, so 2 bytes are refused. Calling updateData directly
        // tests the handler's own length check.
        EXPECT_EQ(node(0, leaf)->updateData(device, node(0, leaf), two, 2), QX_ERROR_LENGTH)
            << leaf;
    }
    EXPECT_EQ(setDouble(device, path(0, "SHIFT"), 1.0), QX_WARNING_NOT_HANDLED);
    EXPECT_EQ(setDouble(device, path(0, "ERROR"), 1.0), QX_WARNING_NOT_HANDLED);
}

TEST_F(PidsTest, ControlWordFieldsClampToWhatTheDeviceOffers) {
    // Channel limits follow from these counts. With 4 demodulators, input types 0 to 3 allow
    // channels 0 to 3 and type 7 allows 0 to 2; 2 aux-input instances allow 0 to 3.
    state().demodCount = 4;
    state().auxInCount = 2;
    state().auxOutCount = 4;
    state().oscCount = 2;
    state().dioCount = 1;
    state().sigOutChannelLow = 6;
    state().sigOutChannelHigh = 7;
    ASSERT_EQ(buildPids(1), QX_SUCCESS);
    // The word is read by hex digit from the right: input type, input channel, output type, output
    // channel, with enable in bit 31. So 0x80003334 is type 4 on channel 3, output 3 on channel 3,
    // enabled.
    struct Case {
        const char* leaf;
        double value;
        std::int64_t echo;
        std::uint32_t word;
    };
    // Applied in order on one controller.
    const Case cases[] = {
        {"INPUT", 12, 10, 0x0000000A},
        {"INPUT", -3, 0, 0x00000000},
        {"INPUTCHANNEL", 7, 3, 0x00000030},
        {"INPUT", 7, 7, 0x00000027},       // channel pulled down to demodulators - 2
        {"INPUT", 4, 4, 0x00000024},
        {"INPUTCHANNEL", 5, 3, 0x00000034},  // two aux-input instances: channels 0-3
        {"OUTPUTCHANNEL", 0, 6, 0x00006034},  // signal output: mixer channels 6-7
        {"OUTPUTCHANNEL", 9, 7, 0x00007034},
        {"OUTPUT", 9, 4, 0x00000434},        // DIO: one instance, channel pulled to 0
        {"OUTPUT", 3, 3, 0x00000334},
        {"OUTPUTCHANNEL", 3, 3, 0x00003334},
        {"ENABLE", -1, 1, 0x80003334},
        {"ENABLE", 0.7, 0, 0x00003334},
        {"OUTPUTCHANNEL", 1e300, 3, 0x00003334},  // a huge double saturates
        {"INPUTCHANNEL", -1e300, 0, 0x00003304},
    };
    // The rows build on each other: a new type may pull the channel left by an earlier row into
    // its own bounds. For example, INPUT 7 turns 0x30 into 0x27, as channel 3 exceeds the limit of
    // 2. ENABLE truncates first, so 0.7 counts as 0, and any nonzero integer such as -1 turns it
    // on.
    for (const Case& c : cases) {
        drainReplies(device);
        ASSERT_EQ(setDouble(device, path(0, c.leaf), c.value), QX_SUCCESS);
        EXPECT_EQ(taggedReply(drainReplies(device)).integer(), c.echo) << c.leaf << " " << c.value;
        EXPECT_EQ(control(0), c.word) << c.leaf << " " << c.value;
    }
    // A type change that moves the channel tells INPUTCHANNEL.
    ASSERT_EQ(setInteger(device, path(0, "INPUTCHANNEL"), 3), QX_SUCCESS);
    ASSERT_EQ(setInteger(device, path(0, "INPUT"), 2), QX_SUCCESS);
    drainReplies(device);
    ASSERT_EQ(setInteger(device, path(0, "INPUTCHANNEL"), 3), QX_SUCCESS);
    drainReplies(device);
    // Type 9 allows channels up to 4 - 2 = 2, so the stored 3 drops to 2. INPUT's own new value
    // goes out as an echo, which notices leaves out, so the one notification is for INPUTCHANNEL.
    ASSERT_EQ(setInteger(device, path(0, "INPUT"), 9), QX_SUCCESS);
    const auto told = notices(drainReplies(device));
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0], std::make_pair(epIdAt(device, path(0, "INPUTCHANNEL")), std::int64_t{2}));

    // Every write of the word is followed by the PID update register.
    device.ops.clear();
    ASSERT_EQ(DeviceStatePoll(device), QX_SUCCESS);
    // The many sets above leave a single write that carries the final word, because the fields
    // share one register and are sent together on the poll.
    ASSERT_EQ(writesAt(kPidBase).size(), 1u);
    EXPECT_EQ(writesAt(kPidBase)[0].word(), control(0));
    EXPECT_EQ(writesAt(kCommonBase).size(), 1u);
}

TEST_F(PidsTest, TypesWithoutInstancesStoreTheLowerBound) {
    ASSERT_EQ(buildPids(1), QX_SUCCESS);  // no demodulators, outputs or oscillators at all
    // A count of 0 puts the upper bound below the lower one. The lower bound must win, or -1 would
    // be stored in the channel field as a large number.
    for (std::int64_t type : {0, 4, 5, 6, 7, 10}) {
        ASSERT_EQ(setInteger(device, path(0, "INPUT"), type), QX_SUCCESS);
        EXPECT_EQ(setAndEcho(0, "INPUTCHANNEL", 5), 0) << type;
        EXPECT_EQ(pidInputChannel(control(0)), 0u) << type;
    }
    for (std::int64_t type : {0, 2, 3, 4}) {
        ASSERT_EQ(setInteger(device, path(0, "OUTPUT"), type), QX_SUCCESS);
        EXPECT_EQ(setAndEcho(0, "OUTPUTCHANNEL", 5), 0) << type;
        EXPECT_EQ(pidOutputChannel(control(0)), 0u) << type;
    }
}

TEST_F(PidsTest, DeviceControlWordIsReportedFieldByField) {
    ASSERT_EQ(buildPids(1), QX_SUCCESS);
    // The combined word is 0x800012F4. Channel 15 is more than any input source offers in this
    // state, but words from the device are reported as they come; the bounds apply to sets.
    ASSERT_EQ(deliver(kPidBase, 0x80001234u | 0x0C0u), QX_SUCCESS);  // type 4, channel 15
    const auto told = notices(drainReplies(device));
    const std::vector<std::pair<int, std::int64_t>> expected = {
        {epIdAt(device, path(0, "INPUT")), 4},  {epIdAt(device, path(0, "INPUTCHANNEL")), 15},
        {epIdAt(device, path(0, "OUTPUT")), 2}, {epIdAt(device, path(0, "OUTPUTCHANNEL")), 1},
        {epIdAt(device, path(0, "ENABLE")), 1}};
    EXPECT_EQ(told, expected);
    // A type field beyond the table reads as the last type, and the word stays whole.
    ASSERT_EQ(deliver(kPidBase, 0x800012FDu), QX_SUCCESS);
    drainReplies(device);
    EXPECT_EQ(getInteger(0, "INPUT"), 10);
    EXPECT_EQ(control(0), 0x800012FDu);
}

TEST_F(PidsTest, RateWordFansOutToEveryPid) {
    ASSERT_EQ(buildPids(2), QX_SUCCESS);
    // The rate is 2.1e12 divided by the word: 2.1e12 / 21000000 = 100000. One common register
    // serves both PIDs, so a single delivery yields two replies.
    ASSERT_EQ(deliver(kCommonBase + 4, 21000000), QX_SUCCESS);
    const auto told = drainReplies(device);
    ASSERT_EQ(told.size(), 2u);
    for (const Reply& r : told) {
        EXPECT_NEAR(r.number(), 100000.0, 1e-6);
    }
    EXPECT_NEAR(getDouble(1, "RATE"), 100000.0, 1e-6);
    ASSERT_EQ(deliver(kCommonBase + 4, 21000000), QX_SUCCESS);
    EXPECT_TRUE(drainReplies(device).empty());
    // A word of 0 means no rate, never an infinite one.
    ASSERT_EQ(deliver(kCommonBase + 4, 0), QX_SUCCESS);
    for (const Reply& r : drainReplies(device)) {
        EXPECT_EQ(r.number(), 0.0);
    }
    EXPECT_EQ(getDouble(0, "RATE"), 0.0);
    EXPECT_EQ(setDouble(device, path(1, "RATE"), 5.0), QX_WARNING_NOT_HANDLED);
}

TEST_F(PidsTest, SetPointSelectionAndStatusBits) {
    ASSERT_EQ(buildPids(4), QX_SUCCESS);
    // Values are truncated and then held to 0 to 3: 2.9 gives 2, 7 gives 3 and -2 gives 0.
    const std::pair<double, std::int64_t> selections[] = {{7, 3}, {-2, 0}, {2.9, 2}, {2, 2}};
    for (auto [value, stored] : selections) {
        drainReplies(device);
        ASSERT_EQ(setDouble(device, path(1, "SETPOINTSELECT"), value), QX_SUCCESS);
        EXPECT_EQ(taggedReply(drainReplies(device)).integer(), stored) << value;
        EXPECT_EQ(shadowWord(*node(1, "SETPOINTSELECT")), static_cast<std::uint32_t>(stored));
    }
    // Word 9 is told as 3, so a delivered selection is clamped too; keeping its low two bits would
    // have given 1.
    ASSERT_EQ(deliver(kPidBase + kPidStride + 52, 9), QX_SUCCESS);
    EXPECT_EQ(notices(drainReplies(device)),
              (std::vector<std::pair<int, std::int64_t>>{
                  {epIdAt(device, path(1, "SETPOINTSELECT")), 3}}));
    EXPECT_EQ(getInteger(1, "SETPOINTSELECT"), 3);

    // Bits 0 and 2 are set, so PIDs 0 and 2 change from 0 to 1 and are told. PIDs 1 and 3 keep
    // their 0 and stay silent.
    ASSERT_EQ(deliver(kCommonBase + 8, 0x5), QX_SUCCESS);
    EXPECT_EQ(notices(drainReplies(device)),
              (std::vector<std::pair<int, std::int64_t>>{
                  {epIdAt(device, path(0, "TIPPROTECT/ACTIVE")), 1},
                  {epIdAt(device, path(2, "TIPPROTECT/ACTIVE")), 1}}));
    EXPECT_EQ(getInteger(2, "TIPPROTECT/ACTIVE"), 1);
    EXPECT_EQ(getInteger(3, "TIPPROTECT/ACTIVE"), 0);
    // The status word is never written back.
    device.ops.clear();
    ASSERT_EQ(DeviceStatePoll(device), QX_SUCCESS);
    EXPECT_TRUE(writesAt(kCommonBase + 8).empty());
}

TEST_F(PidsTest, TipProtectionWordCarriesEnableAndPll) {
    state().pllCount = 2;
    ASSERT_EQ(buildPids(1), QX_SUCCESS);
    const std::uint32_t address = kPidBase + 56;
    // Bit 31 is enable and the PLL index starts at bit 27: 0x98000000 is 0x80000000 plus 3 << 27.
    // Index 3 is reported although there are 2 PLLs, since a delivery is not held to the count.
    ASSERT_EQ(deliver(address, 0x98000000u), QX_SUCCESS);  // enabled, PLL 3
    EXPECT_EQ(notices(drainReplies(device)),
              (std::vector<std::pair<int, std::int64_t>>{
                  {epIdAt(device, path(0, "TIPPROTECT/ENABLE")), 1},
                  {epIdAt(device, path(0, "TIPPROTECT/PLL")), 3}}));
    // Setting one field also brings the other into bounds: with 2 PLLs the delivered index 3 falls
    // to 1, which leaves 1 << 27 = 0x08000000 once enable is cleared.
    EXPECT_EQ(setAndEcho(0, "TIPPROTECT/ENABLE", 0), 0);
    EXPECT_EQ(shadowWord(*node(0, "TIPPROTECT/ENABLE")), 0x08000000u);  // PLL pulled to 1
    EXPECT_EQ(setAndEcho(0, "TIPPROTECT/PLL", 5), 1);
    EXPECT_EQ(setAndEcho(0, "TIPPROTECT/PLL", -3), 0);
    EXPECT_EQ(setAndEcho(0, "TIPPROTECT/ENABLE", -1), 1);
    EXPECT_EQ(getInteger(0, "TIPPROTECT/ENABLE"), 1);
    // The count is read at the time of the set, not at building, so the change takes effect at
    // once. 20 is binary 10100 and is cut to its low bits, giving 4; with enable still on, the
    // word is 0x80000000 + (4 << 27) = 0xA0000000.
    state().pllCount = 0;  // without PLLs only the field's width bounds the index
    EXPECT_EQ(setAndEcho(0, "TIPPROTECT/PLL", 20), 4);
    EXPECT_EQ(shadowWord(*node(0, "TIPPROTECT/ENABLE")), 0xA0000000u);
}

TEST(PidEncodingsTest, ChannelBoundsOfEveryType) {
    // The bounds depend on nothing but the counts in the state, so a bare DeviceState is enough.
    // The counts differ where possible, so that a limit taken from the wrong one shows up.
    DeviceState state;
    state.demodCount = 8;
    state.auxInCount = 2;
    state.auxOutCount = 4;
    state.modCount = 2;
    state.oscCount = 3;
    state.dioCount = 1;
    state.sigOutChannelLow = 0;
    state.sigOutChannelHigh = 7;
    // Indexed by input type. Types 7 to 9 end at 8 - 2 = 6, type 4 at 2 * 2 - 1 = 3 because an
    // aux-input instance has two channels, and type 10 at 3 - 1 = 2.
    const std::int64_t inputHigh[] = {7, 7, 7, 7, 3, 3, 1, 6, 6, 6, 2, 2 /* 11 reads as 10 */};
    for (std::uint32_t type = 0; type < std::size(inputHigh); ++type) {
        const PidChannelBounds b = pidInputChannelBounds(state, type);
        EXPECT_EQ(b.low, 0) << type;
        EXPECT_EQ(b.high, inputHigh[type]) << type;
    }
    // Indexed by output type: 0 and 1 use the signal output's low and high channel, 2 the
    // oscillators, 3 the aux outputs and 4 the single DIO. Type 5 is past the table and reads as
    // 4.
    const std::pair<std::int64_t, std::int64_t> output[] = {{0, 7}, {0, 7}, {0, 2}, {0, 3},
                                                            {0, 0}, {0, 0}};
    for (std::uint32_t type = 0; type < std::size(output); ++type) {
        const PidChannelBounds b = pidOutputChannelBounds(state, type);
        EXPECT_EQ(std::pair(b.low, b.high), output[type]) << type;
    }
    // When the upper bound is below the lower one, the lower bound is the result. std::clamp has
    // no defined result for such bounds.
    EXPECT_EQ(pidClampChannel(5, {0, -1}), 0u);
    EXPECT_EQ(pidClampChannel(5, {6, 0}), 6u);
    EXPECT_EQ(pidClampChannel(-5, {6, 7}), 6u);
    // The value must be clamped while it still has 64 bits; narrowed to 32 bits first, the maximum
    // would turn into -1 and end up as 0.
    EXPECT_EQ(pidClampChannel(std::numeric_limits<std::int64_t>::max(), {0, 15}), 15u);
    EXPECT_EQ(pidRateOfWord(0), 0.0);
    EXPECT_NEAR(pidRateOfWord(2100000000u), 1000.0, 1e-9);
}

}  // namespace
}  // namespace trlab::testing
