// The device loop's intake of client command messages from the device's input FIFO.
//
// A message is taken only while its answer can be queued: the device's output FIFO then
// holds fewer than kAnswerBacklogRecords records and keeps room for the device's own records
// (values it delivers, statistics). Until the dispatcher has delivered earlier answers, the
// messages wait in the input FIFO, in order, and the senders behind them (back-pressure): a
// busy server loses no answer and never mistakes its own queue for a failing instrument. The
// bound on the backlog also bounds how long another client's answer waits behind a flood.
//
// A get whose answers are larger than the room kept for them (a wildcard get of many byte
// arrays) stays at the head of the input FIFO and is answered once the dispatcher has emptied
// the output FIFO further; an answer that cannot fit even in an empty FIFO is lost with the
// reply writer's log line.
//
// Every message taken is reported to the device's dispatcher tree by its requester, so that
// the senders can keep one requester's queue short (DispatcherTree::requesterQueueLimit).
//
// Ownership: functions and a result value; the device is borrowed for the call.
// Thread-safety: the device's loop thread only (the reader of the input FIFO and the writer
// of the output FIFO).
#pragma once

#include <cstdint>

#include "foundations/buffer_fifo.h"

namespace trlab {

namespace impl {
class DeviceCore;
}

// Records the output FIFO may hold before the loop stops taking command messages. Another
// client's answer waits behind them: the dispatcher delivers some 20,000 to 40,000 text
// answers a second, so this is 10 to 25 ms of answers.
inline constexpr std::uint32_t kAnswerBacklogRecords = 512;
// Room kept in the output FIFO for the device's own records and for the answers of one
// message (a get of a byte array may be large).
inline constexpr std::uint32_t kAnswerRoomBytes = 262144;
inline constexpr std::uint32_t kAnswerRoomRecords = 4096;
// Command messages one requester may have waiting in a device's input FIFO: about one and a
// half passes of the loop (it takes 50 a pass), so that a flood keeps the loop busy while another
// client's request waits behind at most this many of each flooding client's.
inline constexpr std::uint32_t kRequesterQueueLimit = 64;

// Whether the output FIFO has room for the answers of one more command message.
bool DeviceHasAnswerRoom(BufferFifoBase& outputFifo);

struct CommandIntake {
    std::uint32_t taken = 0;  // messages consumed
    // The loop stopped because the answers had no room: messages still wait for it.
    bool waitsForAnswerRoom = false;
};

// Takes up to `limit` command messages from the device's input FIFO into the message
// handler, as long as their answers have room; logs the handler's failures as the loop does
// ("Error in DeviceStateMsgHandler, MessageCount=%u").
CommandIntake DeviceTakeCommands(impl::DeviceCore& device, std::uint32_t limit);

}  // namespace trlab
