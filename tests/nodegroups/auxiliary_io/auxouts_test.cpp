// The AUXOUTS group: selections, offsets and values, the scale in signal units and its
// republishing when a signal input's range changes.
#include "nodegroups/auxiliary_io/auxouts.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "device/bringup/group_roots.h"
#include "device/state/device_poll.h"
#include "device/state/shadow_word.h"
#include "nodegroups/auxiliary_io/auxout_scale.h"
#include "nodegroups/group_fixture.h"
#include "nodegroups/signal_io/sigins.h"

namespace trlab::testing {
namespace {

// Output n has its registers at kBase + n * kStride. The select word lies 4 bytes into that block,
// so output 1 keeps its selection at 0x8400 + 0x40 + 4 = 0x8444.
constexpr std::uint32_t kBase = 0x8400;
constexpr std::uint32_t kStride = 0x40;
constexpr std::uint32_t kSigInBase = 0x8200;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The device counts are set before a test builds the group, and the selection limits follow from
// them. Each test calls buildAuxOuts itself because the number of outputs varies. Tests then
// either store shadow words directly or go through a client set, and read the effect from the
// replies, the node flags or the recorded device operations.
class AuxOutsTest : public GroupFixture {
  protected:
    void SetUp() override {
        GroupFixture::SetUp();
        DeviceState& s = state();
        s.demodCount = 8;
        s.pllCount = 2;
        s.pidCount = 3;
        s.sigInCount = 2;
        s.auxInCount = 1;
        s.dioCount = 1;
    }

    QXResult_enum buildAuxOuts(std::uint32_t outputs = 4) {
        const QXResult_enum result =
            build<NodeDefs::KT5::AuxOuts>(createAuxOutsEPs, {{kBase, outputs, kStride}}, "AUXOUTS ");
        // Replies and operations left over from the build are dropped here, so a test that counts
        // replies or inspects writes sees just what its own steps caused. The build result is kept
        // apart and returned, since one test expects an error.
        drainReplies(device);
        device.ops.clear();
        return result;
    }

    std::string path(std::uint32_t output, const char* leaf) const {
        return "AUXOUTS/" + std::to_string(output) + "/" + leaf;
    }
    DeviceStateEPNodePtr node(std::uint32_t output, const char* leaf) {
        return DeviceStateEPNodesGet(state().epNodes, epIdAt(device, path(output, leaf)));
    }
    std::uint32_t word(std::uint32_t output, const char* leaf) {
        return shadowWord(*node(output, leaf));
    }
    // The selection word of output n, as the device would report it.
    void selectRaw(std::uint32_t output, std::uint32_t selectWord, std::int32_t raw) {
        storeWord(*node(output, "OUTPUTSELECT"), selectWord);
        storeWord(*node(output, "SCALE"), static_cast<std::uint32_t>(raw));
    }
    double scale(std::uint32_t output) {
        return auxOutScaleInSignalUnits(device, *node(output, "SCALE"));
    }
    // The value a set echoes to the client.
    Reply echo(const std::vector<Reply>& replies) {
        // Replies to a request carry tagA 7 here, while unsolicited publications are told apart by
        // tagB 0xFFFF. The first match wins, so drain older replies before the set whose echo is
        // wanted.
        for (const Reply& r : replies) {
            if (r.header.tagA == 7) {
                return r;
            }
        }
        // A missing echo marks the test as failed but does not stop it; the caller goes on with an
        // empty reply.
        ADD_FAILURE() << "no echo";
        return {};
    }
    std::vector<Reply> publishedFor(const std::vector<Reply>& replies, const std::string& p) {
        std::vector<Reply> found;
        for (const Reply& r : replies) {
            if (r.header.tagB == 0xFFFF &&
                r.header.epId == static_cast<std::uint32_t>(epIdAt(device, p))) {
                found.push_back(r);
            }
        }
        return found;
    }

    DeviceState& state() { return *device.deviceState; }
};

TEST_F(AuxOutsTest, ScaleInSignalUnitsFollowsTheSelection) {
    ASSERT_EQ(buildAuxOuts(), QX_SUCCESS);
    state().signalIndexMap[0] = 2;   // demodulator 0: a further input (factor 1)
    state().signalIndexMap[1] = -1;  // demodulator 1: input not yet set
    state().signalIndexMap[2] = 0;   // demodulator 2: signal input 0
    state().signalValues[0] = 0.0;   // whose range is still unknown
    state().signalIndexMap[3] = 9;   // demodulator 3: signal input 9 of 10, beyond the factors
    // Each case stores a raw scale and states what a client reads. The low four bits of the select
    // word pick the signal and the bits above them the demodulator: 0x22 is signal 2 (R) of
    // demodulator 2. The input count is part of the case because an index at or above it counts as
    // a further input with factor 1, whereas index 9 of 10 is a signal input without a stored
    // factor and reads 0.
    struct Case {
        const char* what;
        std::uint32_t select;
        std::int32_t raw;
        double reads;
        std::uint32_t sigIns = 2;
    };
    const Case cases[] = {
        {"Manual", kAuxOutNegativeFlag, 128, 1.0},
        {"Theta", 3, 4608, 1.0},
        {"X, further input", 0x00, 16384, 570.0},
        {"X, input unset", 0x10, 16384, 0.0},
        {"R, range unknown", 0x22, 16384, 0.0},
        {"X, input 9 of 10: no factor kept", 0x30, 16384, 0.0, 10},
        {"PLL 0", 4, 1 << 20, 512.0 * 1.4531293139776508e-12 * (1 << 20)},
        {"negative below -1", kAuxOutNegativeFlag | 2, 500, 0.0},
    };
    for (const Case& c : cases) {
        state().sigInCount = c.sigIns;
        selectRaw(0, c.select, c.raw);
        // The absolute part of the tolerance covers the cases that read 0, the relative part the
        // larger ones such as 570.
        EXPECT_NEAR(scale(0), c.reads, 1e-9 + std::abs(c.reads) * 1e-12) << c.what;
    }

    // The opposite direction: a client value and the raw word it must become. Manual uses 128
    // steps per unit, so 2.5 is stored as 320. Values beyond the register stop at the largest
    // 32-bit integer, and NaN becomes the smallest one.
    struct Write {
        const char* what;
        std::uint32_t select;
        double value;
        std::int32_t stored;
    };
    const Write writes[] = {
        {"Manual", kAuxOutNegativeFlag, 2.5, 320},
        {"Manual beyond the register", kAuxOutNegativeFlag, 1e30, 2147483647},
        {"Manual NaN", kAuxOutNegativeFlag, kNaN, -2147483647 - 1},
        {"PLL 0", 4, 1.0, static_cast<std::int32_t>(6.8817e11 / 512)},
        {"PLL 0 beyond the register", 4, 1e10, 2147483647},
        {"negative below -1", kAuxOutNegativeFlag | 2, 3.0, 0},
        // No finite factor: the raw scale is kept as it was.
        {"X, input unset", 0x10, 3.0, 777},
        {"R, range unknown", 0x22, -3.0, 777},
    };
    for (const Write& w : writes) {
        // The raw word starts at 777, a value no conversion in the table yields, so a scale that
        // was kept can be told from one that was written as 0.
        selectRaw(0, w.select, 777);
        ASSERT_EQ(setDouble(device, path(0, "SCALE"), w.value), QX_SUCCESS) << w.what;
        EXPECT_EQ(static_cast<std::int32_t>(word(0, "SCALE")), w.stored) << w.what;
        // The node is marked as changed in every case, also where the stored word stays 777.
        EXPECT_TRUE(node(0, "SCALE")->flags & kEPNodeChanged) << w.what;
        drainReplies(device);
    }
}

TEST_F(AuxOutsTest, SelectionsAreLimitedToWhatTheDeviceHas) {
    ASSERT_EQ(buildAuxOuts(), QX_SUCCESS);
    storeWord(*node(0, "OUTPUTSELECT"), 0x32);  // R of demodulator 3
    ASSERT_EQ(setInteger(device, path(0, "OUTPUTSELECT"), -1), QX_SUCCESS);
    // Choosing Manual replaces the signal bits but keeps the demodulator field: 0x32 turns into
    // the negative flag with 0x30, so demodulator 3 is still selected when the output returns to a
    // demodulator signal.
    EXPECT_EQ(word(0, "OUTPUTSELECT"), kAuxOutNegativeFlag | 0x30);
    std::vector<Reply> replies = drainReplies(device);
    EXPECT_EQ(echo(replies).integer(), -1);
    // A manual output starts at offset 0, announced with tags 0/0xFFFF.
    ASSERT_EQ(publishedFor(replies, path(0, "OFFSET")).size(), 1u);
    EXPECT_EQ(publishedFor(replies, path(0, "OFFSET"))[0].number(), 0.0);
    // A nonzero offset is planted so that the second, identical selection would show if it reset
    // the offset again.
    storeWord(*node(0, "OFFSET"), 1234);
    ASSERT_EQ(setInteger(device, path(0, "OUTPUTSELECT"), -1), QX_SUCCESS);
    EXPECT_EQ(word(0, "OFFSET"), 1234u);  // no change of selection: offset stays
    EXPECT_TRUE(node(0, "OUTPUTSELECT")->flags & kEPNodeChanged);
    drainReplies(device);

    struct Case {
        const char* leaf;
        std::int64_t written;
        std::int64_t echoed;
    };
    // Signals 0 to 3 belong to the demodulator, and one further value follows for each PLL, so two
    // PLLs end the list at 5. On the negative side -1 is Manual and each PID adds one value, so
    // three PIDs end it at -4.
    const Case cases[] = {
        {"OUTPUTSELECT", 9, 5},    // two PLLs: PLL 1 is the last signal
        {"OUTPUTSELECT", -7, -4},  // three PIDs
        {"DEMODSELECT", 20, 7},    // eight demodulators
        {"DEMODSELECT", -3, 0},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(setInteger(device, path(1, c.leaf), c.written), QX_SUCCESS);
        EXPECT_EQ(echo(drainReplies(device)).integer(), c.echoed) << c.leaf << c.written;
    }
    // The limit is taken from the device state at the time of the set, not at the build: with no
    // PIDs left, -7 now ends at Manual.
    state().pidCount = 0;
    ASSERT_EQ(setInteger(device, path(1, "OUTPUTSELECT"), -7), QX_SUCCESS);
    EXPECT_EQ(echo(drainReplies(device)).integer(), -1);

    // A device word that changes only the demodulator field announces DEMODSELECT alone.
    const std::uint32_t reported = word(1, "OUTPUTSELECT") ^ 0x10;
    ASSERT_EQ(DeviceStateUpdateRegisters(device, kBase + kStride + 4, 4,
                                         reinterpret_cast<const std::uint8_t*>(&reported)),
              QX_SUCCESS);
    replies = drainReplies(device);
    EXPECT_EQ(publishedFor(replies, path(1, "DEMODSELECT")).size(), 1u);
    EXPECT_TRUE(publishedFor(replies, path(1, "OUTPUTSELECT")).empty());
}

TEST_F(AuxOutsTest, OffsetAndValueCodes) {
    ASSERT_EQ(buildAuxOuts(), QX_SUCCESS);
    struct Case {
        double volts;
        std::int32_t code;
        double echoed;
    };
    // A code is worth 10/32767 V, so 5 V gives 16383.5, is rounded to 16384 and is echoed as that
    // code's voltage, slightly above 5. The ends differ: the top code is 256 * 32767, while the
    // bottom is the full -(1 << 23), which would read about -2560.08 V and is therefore reported
    // as -2560.
    const Case cases[] = {
        {3000.0, 256 * 32767, 2560.0},
        {kNaN, -(1 << 23), -2560.0},
        {-2560.0, -(1 << 23), -2560.0},
        {0.0001, 0, 0.0},
        {5.0, 16384, 16384 * 10.0 / 32767},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(setDouble(device, path(2, "OFFSET"), c.volts), QX_SUCCESS);
        EXPECT_EQ(static_cast<std::int32_t>(word(2, "OFFSET")), c.code) << c.volts;
        EXPECT_NEAR(echo(drainReplies(device)).number(), c.echoed, 1e-9) << c.volts;
    }
    // The value code counts up from 0 at -10 V, and a code above the range reads as the upper end,
    // 10 V.
    EXPECT_EQ(auxOutValueVolts(70000), 10.0);
    EXPECT_EQ(auxOutValueVolts(0), -10.0);
}

TEST_F(AuxOutsTest, ARangeChangeRepublishesTheScalesThatFollowTheInput) {
    ASSERT_EQ(build<NodeDefs::KT5::SigIns>(createSigInsEPs, {{kSigInBase, 2, 0x40}}, "SIGINPUT"),
              QX_SUCCESS);
    ASSERT_EQ(buildAuxOuts(), QX_SUCCESS);
    state().signalIndexMap[0] = 0;
    state().signalIndexMap[1] = 1;
    selectRaw(0, 0x02, 1000);  // R of demodulator 0 (input 0)
    selectRaw(1, 0x11, 1000);  // Y of demodulator 1 (input 1)
    selectRaw(2, 0x00, 1000);  // X of demodulator 0 (input 0)
    selectRaw(3, kAuxOutNegativeFlag, 1000);  // Manual
    // A first range gives input 0 a known factor. The readings taken next are the baseline for the
    // proportional change.
    ASSERT_EQ(setDouble(device, "SIGINS/0/RANGE", 1.0), QX_SUCCESS);
    drainReplies(device);
    const double r = scale(0);
    const double x = scale(2);
    const double before = state().signalValues[0];

    // A smaller range raises the factor: outputs 0 and 2 read more in proportion, in list
    // order; outputs 1 and 3 do not change and are not announced.
    ASSERT_EQ(setDouble(device, "SIGINS/0/RANGE", 0.5), QX_SUCCESS);
    // The expected growth comes from the stored factors instead of an assumed 2, so the test does
    // not depend on which range the input really takes for 1.0 or 0.5.
    const double ratio = state().signalValues[0] / before;
    EXPECT_GT(ratio, 1.5);
    std::vector<Reply> scales;
    // Publications are collected whatever node they belong to, so the count of two also shows that
    // no other node was announced.
    for (const Reply& reply : drainReplies(device)) {
        if (reply.header.tagB == 0xFFFF) {
            scales.push_back(reply);
        }
    }
    ASSERT_EQ(scales.size(), 2u);
    EXPECT_EQ(scales[0].header.epId, static_cast<std::uint32_t>(epIdAt(device, path(0, "SCALE"))));
    EXPECT_EQ(scales[1].header.epId, static_cast<std::uint32_t>(epIdAt(device, path(2, "SCALE"))));
    EXPECT_NEAR(scales[0].number(), ratio * r, 1e-9);
    EXPECT_NEAR(scales[1].number(), ratio * x, 1e-9);
    // The raw words stayed.
    EXPECT_EQ(word(0, "SCALE"), 1000u);
    // The same range again: nothing reads differently.
    ASSERT_EQ(setDouble(device, "SIGINS/0/RANGE", 0.5), QX_SUCCESS);
    for (const Reply& reply : drainReplies(device)) {
        EXPECT_NE(reply.header.tagB, 0xFFFF);
    }
}

TEST_F(AuxOutsTest, SiblingLinksAndPidUpdate) {
    ASSERT_EQ(buildAuxOuts(), QX_SUCCESS);
    // An output whose links are lost reads its scale as 0 and writes nothing through them.
    DeviceStateEPNodeSetAux(device, node(3, "SCALE"), 0, nullptr);
    DeviceStateEPNodeSetAux(device, node(3, "DEMODSELECT"), 2, nullptr);
    EXPECT_EQ(getNode(device, path(3, "SCALE")), QX_SUCCESS);
    EXPECT_EQ(echo(drainReplies(device)).number(), 0.0);
    EXPECT_EQ(setInteger(device, path(3, "DEMODSELECT"), 2), QX_WARNING_NOT_HANDLED);

    // With a PID update register the select word is followed by a 1 there.
    state().pidUpdateAddress = 0x9900;
    state().pidUpdateEnabled = 1;
    ASSERT_EQ(setInteger(device, path(0, "DEMODSELECT"), 2), QX_SUCCESS);
    // Operations recorded during the set are dropped, so the order checked below is that of the
    // poll alone.
    device.ops.clear();
    ASSERT_EQ(DeviceStatePoll(device), QX_SUCCESS);
    std::vector<std::uint32_t> order;
    for (const OutOp& op : device.ops) {
        if (op.kind == OutOp::kWrite) {
            order.push_back(op.address);
        }
    }
    // The search needs both addresses next to each other: a write between the select word and the
    // PID update register would fail the test.
    const std::vector<std::uint32_t> expected{kBase + 4, 0x9900};
    EXPECT_NE(std::search(order.begin(), order.end(), expected.begin(), expected.end()),
              order.end());
}

TEST_F(AuxOutsTest, AtMost32OutputsAreBuilt) {
    // A device reporting 33 outputs gets an error, yet the first 32 nodes are built and stay
    // usable, so index 31 exists and 32 does not.
    EXPECT_EQ(buildAuxOuts(33), QX_ERROR_LENGTH);
    EXPECT_EQ(state().auxOutEPIdCount, 32u);
    EXPECT_TRUE(findNode(device, "AUXOUTS/31/OFFSET"));
    EXPECT_FALSE(findNode(device, "AUXOUTS/32"));
}

}  // namespace
}  // namespace trlab::testing
