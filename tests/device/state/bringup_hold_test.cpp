#include "device/state/bringup_hold.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/state/device_state.h"
#include "device/state/ep_node.h"
#include "fake_device.h"

namespace trlab {
namespace {

using testing::FakeDevice;
using Bytes = std::vector<std::uint8_t>;

// Where the hold stands when a write is marked or looked at.
enum class Phase {
    kUp,        // no read outstanding, nothing settling
    kReading,   // an initial read outstanding
    kSettling,  // reads answered; the last answer's update (or the hooks) running
};

void enter(BringUpHold& hold, Phase phase) {
    if (phase == Phase::kReading) {
        hold.readWanted();
    } else if (phase == Phase::kSettling) {
        hold.answerUpdateBegins(true);
    }
}

std::string name(Phase phase) {
    return phase == Phase::kUp ? "up" : phase == Phase::kReading ? "reading" : "settling";
}

// Who marks a write, and when, decides whether it is held.
TEST(BringUpHold, AWriteIsHeldOnlyWhenADeviceUpdateMarksItDuringBringUp) {
    struct Case {
        Phase phase;
        bool byDeviceUpdate;
        std::uint8_t flagsBefore;  // a write already pending, held or not
        bool taken;                // the hold took the mark (the caller marks nothing more)
        std::uint8_t flagsAfter;   // as left by the hold (a client's mark adds kEPNodeChanged)
        bool pending;              // the node is in the pending set
    };
    const std::uint8_t changed = kEPNodeChanged;
    const std::uint8_t heldWrite = kEPNodeChanged | kEPNodeWriteHeld;
    const Case cases[] = {
        {Phase::kReading, true, 0, true, heldWrite, true},
        {Phase::kSettling, true, 0, true, heldWrite, true},
        {Phase::kUp, true, 0, false, 0, false},
        {Phase::kReading, false, 0, false, 0, false},
        // A client's write already pending is not turned into a held one.
        {Phase::kReading, true, changed, true, changed, false},
        {Phase::kReading, true, heldWrite, true, heldWrite, false},
        // A client's write takes a held one over: pending at once, waiting for nothing.
        {Phase::kReading, false, heldWrite, false, changed, true},
        {Phase::kUp, false, heldWrite, false, changed, true},
    };
    for (const Case& c : cases) {
        BringUpHold hold;
        enter(hold, c.phase);
        if (c.byDeviceUpdate) {
            hold.deviceUpdateBegins();
        }
        DeviceStateEPNode node;
        node.epId = 7;
        node.flags = c.flagsBefore;
        std::set<int> pending;
        const std::string label = name(c.phase) + (c.byDeviceUpdate ? " update" : " client") +
                                  " flags " + std::to_string(c.flagsBefore);
        EXPECT_EQ(hold.markChanged(node, pending), c.taken) << label;
        EXPECT_EQ(node.flags, c.flagsAfter) << label;
        EXPECT_EQ(pending.count(7) == 1, c.pending) << label;
    }
}

// The one rule for a pending write at a poll.
TEST(BringUpHold, APendingWriteGoesOutUnlessHeldDuringBringUpOrTheInstrumentHoldsIt) {
    struct Case {
        Phase phase;
        bool held;
        WriteBytes what;
        Bytes composed;
        WriteVerdict verdict;
    };
    const Bytes holds = {5, 0, 0, 0};  // what the instrument holds
    const Case cases[] = {
        // A client's write always goes out, also one the instrument holds.
        {Phase::kReading, false, WriteBytes::kKnown, holds, WriteVerdict::kSend},
        {Phase::kUp, false, WriteBytes::kKnown, holds, WriteVerdict::kSend},
        // A held write waits while bringing up, whatever it composes.
        {Phase::kReading, true, WriteBytes::kKnown, {6, 0, 0, 0}, WriteVerdict::kWait},
        {Phase::kSettling, true, WriteBytes::kKnown, holds, WriteVerdict::kWait},
        {Phase::kReading, true, WriteBytes::kUnknown, {}, WriteVerdict::kWait},
        // Released, it goes out only when it would change the instrument...
        {Phase::kUp, true, WriteBytes::kKnown, holds, WriteVerdict::kSkip},
        {Phase::kUp, true, WriteBytes::kKnown, {6, 0, 0, 0}, WriteVerdict::kSend},
        {Phase::kUp, true, WriteBytes::kKnown, {5, 0}, WriteVerdict::kSend},
        // ...and always when that cannot be compared.
        {Phase::kUp, true, WriteBytes::kNothing, holds, WriteVerdict::kSend},
        {Phase::kUp, true, WriteBytes::kUnknown, holds, WriteVerdict::kSend},
    };
    for (const Case& c : cases) {
        BringUpHold hold;
        enter(hold, c.phase);
        const std::uint8_t flags = kEPNodeChanged | (c.held ? kEPNodeWriteHeld : 0);
        EXPECT_EQ(hold.writeVerdict(flags, c.what, c.composed, holds), c.verdict)
            << name(c.phase) << (c.held ? " held " : " client ") << static_cast<int>(c.what) << " "
            << c.composed.size();
    }
    // Nothing known on either side is no match for a write that cannot be compared.
    BringUpHold hold;
    const std::uint8_t held = kEPNodeChanged | kEPNodeWriteHeld;
    EXPECT_EQ(hold.writeVerdict(held, WriteBytes::kUnknown, {}, {}), WriteVerdict::kSend);
    EXPECT_EQ(hold.writeVerdict(held, WriteBytes::kNothing, {}, {}), WriteVerdict::kSend);
}

TEST(BringUpHold, KeptWritesAreReleasedWithTheLastAnsweredRead) {
    BringUpHold hold;
    std::set<int> pending;
    hold.readWanted();
    hold.readWanted();
    hold.keep(3, pending);
    hold.keep(9, pending);
    hold.release(pending);
    EXPECT_TRUE(pending.empty());
    EXPECT_FALSE(hold.readAnswered(DeviceTime{}));
    hold.release(pending);
    EXPECT_TRUE(pending.empty());
    EXPECT_TRUE(hold.readAnswered(DeviceTime{}));
    EXPECT_FALSE(hold.bringingUp());
    hold.release(pending);
    EXPECT_EQ(pending, (std::set<int>{3, 9}));
    // Kept while only settling: no read is outstanding, so it is released at once.
    pending.clear();
    hold.answerUpdateBegins(true);
    hold.keep(4, pending);
    EXPECT_EQ(pending, (std::set<int>{4}));
}

// What the instrument holds, as far as the hold knows: the latest delivery or write.
TEST(BringUpHold, WhatTheInstrumentHoldsFollowsDeliveriesAndSentWrites) {
    const Bytes before = {1, 2, 3, 4};
    const Bytes word = {9, 0, 0, 0};
    DeviceStateEPNode node;
    node.byteLength = 4;

    node.reported = before;
    BringUpHold::delivered(node, word.data(), 4);
    EXPECT_EQ(node.reported, word);
    BringUpHold::delivered(node, word.data(), 2);  // not the whole register: unknown
    EXPECT_TRUE(node.reported.empty());

    struct Case {
        std::uint32_t address;
        QXResult_enum result;
        WriteBytes what;
        Bytes reported;
    };
    const Case cases[] = {
        {0x6000, QX_SUCCESS, WriteBytes::kKnown, word},
        {0x6000, QX_ERROR_LENGTH, WriteBytes::kKnown, {}},
        {0x6000, QX_SUCCESS, WriteBytes::kUnknown, {}},
        {0x6000, QX_SUCCESS, WriteBytes::kNothing, {}},
        {0, QX_SUCCESS, WriteBytes::kKnown, before},  // written nowhere: unchanged
    };
    for (const Case& c : cases) {
        node.reported = before;
        BringUpHold::written(node, c.address, c.result, c.what, Bytes(word));
        EXPECT_EQ(node.reported, c.reported)
            << c.address << " " << c.result << " " << static_cast<int>(c.what);
    }
}

class BringUpHoldDeviceTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(DeviceStateCreate(device), QX_SUCCESS); }

    BringUpHold& hold() { return device.deviceState->epNodes.bringUpHold; }

    FakeDevice device{testing::nextSerial()};
};

TEST_F(BringUpHoldDeviceTest, HooksRunAtOnceWhenUpAndOtherwiseAsDeviceUpdatesOfTheBringUp) {
    std::vector<std::string> ran;
    DeviceStateEPNode node;
    node.epId = 1;
    std::set<int> pending;
    auto hook = [&](const char* label) {
        return [&, label](impl::DeviceCore& d) {
            BringUpHold& h = d.deviceState->epNodes.bringUpHold;
            ran.push_back(std::string(label) + (h.bringingUp() ? " settling" : "") +
                          (h.markChanged(node, pending) ? " held" : ""));
            node.flags = 0;
            return QX_SUCCESS;
        };
    };
    EXPECT_EQ(DeviceStateAfterReads(device, 1, hook("now")), QX_SUCCESS);
    EXPECT_EQ(ran, (std::vector<std::string>{"now"}));

    ran.clear();
    hold().readWanted();
    DeviceStateAfterReads(device, 1, hook("a"));
    DeviceStateAfterReads(device, 2, hook("b"));
    EXPECT_TRUE(ran.empty());
    ASSERT_TRUE(hold().readAnswered(device.now()));
    BringUpHold::runHooks(device);  // as the last answer does
    EXPECT_EQ(ran, (std::vector<std::string>{"a settling held", "b settling held"}));
    EXPECT_FALSE(hold().bringingUp());

    // Run once: nothing is left queued.
    ran.clear();
    BringUpHold::runHooks(device);
    EXPECT_TRUE(ran.empty());
}

TEST_F(BringUpHoldDeviceTest, AHookThatTakesTheDeviceStateAwayDropsTheRest) {
    bool second = false;
    hold().readWanted();
    DeviceStateAfterReads(device, 1, [](impl::DeviceCore& d) {
        DeviceStateDestroy(d);
        return QX_SUCCESS;
    });
    DeviceStateAfterReads(device, 2, [&second](impl::DeviceCore&) {
        second = true;
        return QX_SUCCESS;
    });
    BringUpHold::runHooks(device);
    EXPECT_FALSE(device.deviceState);
    EXPECT_FALSE(second);
}

TEST_F(BringUpHoldDeviceTest, ReadsAreOverdueAtTheLimitAfterTheyLastMovedOn) {
    using namespace std::chrono_literals;
    EXPECT_FALSE(hold().readsOverdue(device));
    hold().readWanted();
    EXPECT_FALSE(hold().readsOverdue(device)) << "no start mark yet";
    hold().readsMoved(device.now());
    hold().readWanted();
    device.advance(kReadAnswerLimit - 1ms);
    EXPECT_FALSE(hold().readsOverdue(device));
    hold().readAnswered(device.now());
    device.advance(kReadAnswerLimit - 1ms);
    EXPECT_FALSE(hold().readsOverdue(device)) << "the answer started the wait again";
    device.advance(1ms);
    EXPECT_TRUE(hold().readsOverdue(device));
    hold().readDropped();
    EXPECT_FALSE(hold().readsOverdue(device)) << "nothing outstanding";
}

}  // namespace
}  // namespace trlab
