// The device loop's intake of client command messages from the device's input FIFO.
//
// A message is taken only while its answer can be queued (the device's answerRoom, with
// kDeviceAnswerRoom): the device's output FIFO then holds fewer than a bounded backlog of
// records and keeps room for the device's own records (values it delivers, statistics).
// Until the dispatcher has delivered earlier answers, the messages wait in the input FIFO, in
// order, and the senders behind them: a busy server loses no answer and never mistakes its
// own queue for a failing instrument.
//
// Every message taken is reported to the device's dispatcher tree by its requester, so that
// the senders can keep one requester's queue short (DispatcherTree::requesterQueueLimit), and
// told handled in the output FIFO behind its answers, so that a session knows when the
// answers to what it sent are all on their way to it (tree/commands_handled.h).
//
// Ownership: functions and a result value; the device is borrowed for the call.
// Thread-safety: the device's loop thread only (the reader of the input FIFO and the writer
// of the output FIFO).
#pragma once

#include <cstdint>

#include "tree/answer_room.h"

namespace trlab {

namespace impl {
class DeviceCore;
}

// When the device loop takes client command messages (tree/answer_room.h).
inline constexpr AnswerRoomRule kDeviceAnswerRoom{
    // Another client's answer waits behind this backlog: the dispatcher delivers some 20,000
    // to 40,000 text answers a second, so 512 records are 10 to 25 ms of answers.
    .backlogRecords = 512,
    // Room kept for the device's own records and for the answers of one message (a get of a
    // byte array may be large).
    .keptBytes = 262144,
    .keptRecords = 4096,
    // Left when the waiting loop is woken: enough that the dispatcher stays busy while the
    // loop takes the next batch.
    .bellRecords = 256,
};

// Command messages one requester may have waiting in a device's input FIFO: about one and a
// half passes of the loop (it takes 50 a pass), so that a flood keeps the loop busy while another
// client's request waits behind at most this many of each flooding client's.
inline constexpr std::uint32_t kRequesterQueueLimit = 64;

struct CommandIntake {
    std::uint32_t taken = 0;  // messages consumed
    // The loop stopped because the answers had no room: messages still wait for it.
    bool waitsForAnswerRoom = false;
};

// Takes up to `limit` command messages from the device's input FIFO into the message
// handler, as long as their answers have room; logs where the handler failed at debug
// ("Error in DeviceStateMsgHandler, MessageCount=%u"; the handler logs why).
CommandIntake DeviceTakeCommands(impl::DeviceCore& device, std::uint32_t limit);

}  // namespace trlab
