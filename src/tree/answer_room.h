// The answer-room wait: the owner of a dispatcher tree (a device loop, the server's own
// nodes) takes a client's command message from its input FIFO only while the answers it may
// give have room in its output FIFO.
//
// What it holds back: command messages, in order, in the input FIFO; their senders wait
// behind them (back-pressure). A busy owner then loses no answer, and a flood's backlog of
// answers, which another client's answer waits behind, stays bounded by the rule.
// Until when: the dispatcher has taken answers until the output FIFO holds no more than
// rule.bellRecords records; it then rings the owner's doorbell once. A get whose answers
// found no room while earlier answers still waited (asksAgain) stays at the head of the
// input FIFO until then; an answer with no room even in an empty FIFO never will have
// any, and is lost with its reply writer's log line.
// Who calls it: the owner's thread calls hasRoom() before each message, asksAgain() with
// each get's result, and waitForRoom() when it stops taking messages for want of room; the
// dispatcher's thread calls the function made by dispatcherBell() after each record it
// takes (DispatcherTree::outputDoorbell).
// What bounds it: the dispatcher delivers the backlog without waiting for the owner. A ring
// the dispatcher misses (its look at the wish is not fenced, so that a record costs one
// plain load while nobody waits) costs the owner no more than its own next look: the end of
// the device's read window, the server node's recheck.
//
// Ownership: shares the output FIFO with the owner; the dispatcher's bell holds the wish and
//   the ring it was given, not the AnswerRoom.
// Lifetime: as long as its owner; the bell may outlive both (a tree ends after its owner).
// Thread-safety: everything but the bell on the owner's thread only; the bell on the
//   dispatcher's thread, lock-free.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "foundations/buffer_fifo.h"
#include "foundations/qx_result.h"

namespace trlab {

struct AnswerRoomRule {
    // Records the output FIFO may hold before messages wait.
    std::uint32_t backlogRecords;
    // Room kept besides, for the answers of one message and the owner's own records:
    // `keptRecords` more records, one of them `keptBytes` long. 0 records: the backlog alone
    // decides.
    std::uint32_t keptBytes;
    std::uint32_t keptRecords;
    // Records left in the output FIFO when an owner that waits for room is woken.
    std::uint32_t bellRecords;
};

class AnswerRoom {
  public:
    AnswerRoom(std::shared_ptr<BufferFifoBase> outputFifo, const AnswerRoomRule& rule);
    AnswerRoom(const AnswerRoom&) = delete;
    AnswerRoom& operator=(const AnswerRoom&) = delete;

    // Whether the answers of one more message have room now.
    bool hasRoom() const;
    // Whether a message whose handling gave `handled` is left at the head of the input FIFO,
    // to be handled again once the dispatcher has made room: a get (`isGet`: a well-formed
    // get) whose answers found no room while earlier answers still wait.
    bool asksAgain(QXResult_enum handled, bool isGet) const;
    // The owner stops taking messages until there is room: the bell rings once the
    // dispatcher has brought the output FIFO down to rule.bellRecords. Room made before the
    // wish was visible rings no bell, so it rings here.
    void waitForRoom();

    // What the dispatcher calls after each record it takes; it calls `ring` (the owner's
    // doorbell) while the owner waits for room. Called by the owner while it creates its
    // tree; an empty `ring` gives an empty bell.
    std::function<void()> dispatcherBell(std::function<void()> ring);

  private:
    std::shared_ptr<BufferFifoBase> outputFifo_;
    AnswerRoomRule rule_;
    // Set by the owner while it waits for room; cleared by the bell as it rings.
    std::shared_ptr<std::atomic<bool>> wanted_;
    std::function<void()> ring_;
};

}  // namespace trlab
