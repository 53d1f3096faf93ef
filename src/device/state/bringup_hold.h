// The bring-up hold: while a device's initial reads are outstanding, what this server would
// write from its stand-in values must not rewrite what the instrument already holds.
//
// What it holds back:
//   - writes that a device update marks during bring-up (the register-update dispatch, or a
//     hook below): marked held (kEPNodeWriteHeld), they wait, and once released they go out
//     only when what they compose differs from what the instrument holds (the node's
//     `reported` bytes). A client's write is never held and takes a held one over.
//   - hooks queued by DeviceStateAfterReads: they run when the reads are done, before the
//     device is announced, as device updates of the bring-up (so what they mark is held and
//     compared like the rest).
// Until when: the last outstanding initial read is answered (DeviceStateReadDone, or the
//   dispatch feeding the last answer), the node group holding the last ones is cleared
//   (DeviceStateNodeGroupClear), or no read has been answered for kReadAnswerLimit since the
//   first was asked for or the last answered, when the poll counts the rest as answered.
//   That end is the hold's bound: nothing it holds waits longer.
// Who calls it: the endpoint marking (DeviceStateEPNodeSetChanged, DeviceStateEPNodesRequestRead),
//   the read accounting and the poll (device_poll.cpp), the register-update dispatch
//   (command_handling.cpp), DeviceStateNodeGroupClear, and node groups that ask whether the
//   instrument is being brought up or queue a hook (DeviceStateAfterReads).
//
// Ownership: a member of the device's endpoint-node container (DeviceStateEPNodes); it owns
//   the held EPIds and the queued hooks, and refers to no node.
// Lifetime: that of the device state; a hook may take the device state (and the hold) away.
// Thread-safety: none; only the device's loop thread uses it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <utility>
#include <vector>

#include "device/device_time.h"
#include "foundations/qx_result.h"

namespace trlab {

namespace impl {
class DeviceCore;
}
struct DeviceState;
struct DeviceStateEPNode;

// How long the initial reads may go without an answer: then the poll counts those still
// outstanding as answered (logged), so that the hooks and held writes waiting for them run
// and the device is announced. Every answer starts the wait again; a loaded machine can hold
// the answers back for seconds, and a silent device is given up after about as long.
inline constexpr std::chrono::milliseconds kReadAnswerLimit{10000};

// Flag bit of DeviceStateEPNode::flags, always set together with kEPNodeChanged: marked for
// writing by a device update (or a hook run when the reads are done) while the instrument's
// initial reads were outstanding. The write waits until every read is answered, since the
// shadows it composes may not hold the instrument's values yet, and then goes out only when
// what it composes differs from what the instrument holds. Its own read's answer is not
// stale: nothing has been written.
inline constexpr std::uint8_t kEPNodeWriteHeld = 0x10;

// What a node's pending write would carry, as the poll composes it.
enum class WriteBytes {
    kKnown,    // the bytes are composed and can be compared with what the instrument holds
    kNothing,  // the write carries nothing (its compose callback declines, or no shadow)
    kUnknown,  // a send callback the hold cannot look into (no compose callback, and not the
               // plain shadow write): it cannot be compared, so it is never taken as unchanged
};

// What becomes of a node's pending write at a poll.
enum class WriteVerdict {
    kSend,  // it goes out
    kWait,  // held: kept marked until the hold releases it
    kSkip,  // held, and the instrument holds what it would write: dropped unsent
};

class BringUpHold {
  public:
    using Hook = std::function<QXResult_enum(impl::DeviceCore&)>;

    // The condition of the whole mechanism: the instrument is being brought up, i.e. its
    // initial reads are outstanding, or the last answer's update or the hooks that waited for
    // the reads are running. What the instrument reports meanwhile is what it holds.
    bool bringingUp() const { return outstandingReads_ > 0 || settling_; }

    // --- The initial reads.
    int outstandingReads() const { return outstandingReads_; }
    // A node's read is wanted (once until answered or dropped).
    void readWanted() { ++outstandingReads_; }
    // The reads moved on at `now` (the first was asked for, or one was answered).
    void readsMoved(DeviceTime now) { readProgressTime_ = now; }
    // A read was answered at `now`: true when it was the last one outstanding.
    bool readAnswered(DeviceTime now);
    // A read went with its node (its group was cleared); nothing was answered.
    void readDropped() { --outstandingReads_; }
    // Reads are outstanding and none moved on for kReadAnswerLimit up to the device's now
    // (its clock is read only while reads are outstanding).
    bool readsOverdue(impl::DeviceCore& device) const;

    // --- Who marks a write. Device updates nest; the last answer's update settles.
    void deviceUpdateBegins() { ++deviceUpdates_; }
    void deviceUpdateEnds() { --deviceUpdates_; }
    void answerUpdateBegins(bool lastAnswer) { settling_ = lastAnswer; }
    void answerUpdateEnds() { settling_ = false; }

    // --- Writes.
    // Marks `node` changed when a device update marks it during bring-up: the write is held
    // (a write already pending stays as it is) and true is returned. Otherwise the mark is a
    // client's (false, the caller marks it as such), which first takes over a held write: it
    // goes to `pending` at once and waits for nothing.
    bool markChanged(DeviceStateEPNode& node, std::set<int>& pending);
    // The one rule for a node whose write is pending (kEPNodeChanged) at a poll:
    //   not held                                   -> kSend
    //   held, while bringing up                    -> kWait
    //   held, after: kKnown and equal to reported  -> kSkip
    //   held, after: otherwise (differs, kNothing, kUnknown) -> kSend
    WriteVerdict writeVerdict(std::uint8_t flags, WriteBytes what,
                              const std::vector<std::uint8_t>& composed,
                              const std::vector<std::uint8_t>& reported) const;
    // A write the verdict kept waiting: remembered until the release (at once when no read
    // is outstanding any more).
    void keep(int epId, std::set<int>& pending);
    // Moves the kept writes to `pending` once no read is outstanding.
    void release(std::set<int>& pending);
    // The node's register as delivered by the instrument (`size` bytes): what it holds.
    static void delivered(DeviceStateEPNode& node, const std::uint8_t* bytes, std::uint32_t size);
    // The node's write was sent to `address` (0: nowhere) with `result`: what the instrument
    // holds is what it composed, or unknown when that cannot be said.
    static void written(DeviceStateEPNode& node, std::uint32_t address, QXResult_enum result,
                        WriteBytes what, std::vector<std::uint8_t>&& composed);

    // --- Hooks.
    // Queues `hook` under `key` (a later hook replaces a waiting one with the same key).
    void queue(int key, Hook hook);
    // Runs the queued hooks, in the order they were first queued, as device updates of the
    // bring-up; a failing hook is logged and costs only itself. A hook may take the device
    // state away: then the rest are dropped.
    static void runHooks(impl::DeviceCore& device);

  private:
    int outstandingReads_ = 0;  // reads wanted or requested and not yet answered
    OptionalDeviceTime readProgressTime_;
    int deviceUpdates_ = 0;  // device-update callbacks (and hooks) now running
    bool settling_ = false;  // the last answer's update, or the hooks, are running
    std::set<int> kept_;     // held writes that wait for the outstanding reads
    std::vector<std::pair<int, Hook>> hooks_;
};

// Counts a device-update callback as running for its scope; harmless when a callback took
// the device state away.
class DeviceUpdateScope {
  public:
    explicit DeviceUpdateScope(impl::DeviceCore& device);
    ~DeviceUpdateScope();
    DeviceUpdateScope(const DeviceUpdateScope&) = delete;
    DeviceUpdateScope& operator=(const DeviceUpdateScope&) = delete;

  private:
    impl::DeviceCore& device_;
    DeviceState* state_;
};

// Runs `hook` now, or, while the instrument's initial reads are outstanding, once the last of
// them is answered (before the device is announced): a hook that composes a write from
// several shadows must see the instrument's values in all of them. A later hook with the same
// key replaces a waiting one. Its result is returned when it runs now; a hook that waited and
// fails is logged.
QXResult_enum DeviceStateAfterReads(impl::DeviceCore& device, int key, BringUpHold::Hook hook);

}  // namespace trlab
