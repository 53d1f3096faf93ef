// The paths by which values move between clients, the device state and the device:
// the message handler (a client's command to an endpoint node's callback), the
// register-update dispatch (a block of register data to the endpoint nodes it covers) and the
// two generic send callbacks of the poll. The generic callbacks of one-bit settings are in
// device/state/bool_callbacks.h.
//
// Thread-safety: everything runs on the device's loop thread.
#pragma once

#include <cstdint>
#include <vector>

#include "device/state/ep_node.h"
#include "foundations/qx_result.h"
#include "tree/command_messages.h"

namespace trlab {

namespace impl {
class DeviceCore;
}

// Hands one command message (a set of a number, a set of bytes, a get) to the callback of
// the addressed endpoint node. 0x4003 when the node or its callback is missing; a failing
// callback's result is logged and returned; unknown kinds do nothing.
QXResult_enum DeviceStateMsgHandler(impl::DeviceCore& device, const NodeActionMessage& message);
// The same for a message as it stands in the input FIFO; a message shorter than its kind
// needs is logged and refused with 0x8010.
QXResult_enum DeviceStateMsgHandler(impl::DeviceCore& device, const std::uint8_t* message,
                                    std::uint32_t length);

// Hands a block of register data from the device to the raw-read node, the register-map
// items it covers and their endpoint nodes (at most 4 per instance), and runs the feature
// list's header step. The first non-zero callback result stops it and is returned. A node's
// answer to a read sent before a write of it (kEPNodeWrittenWhileReading), or to a read-back
// (DeviceStateEPNode::readBacks) that a later write of it overtook, is not its value and is not
// handed to it; the answer to the last read-back of a node is, and then confirms its writes
// (confirmWrite).
QXResult_enum DeviceStateUpdateRegisters(impl::DeviceCore& device, std::uint32_t address,
                                         std::uint32_t length, const std::uint8_t* data);

// Send callbacks of the poll: one register write of the node's whole shadow, or one read
// request for it; 0x8010 for a node without shadow; address 0 sends nothing.
QXResult_enum DeviceStateSendWrite(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                   std::uint32_t address);
QXResult_enum DeviceStateSendReadRequest(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                         std::uint32_t address);
// Send callback for a node whose word is composed from several settings: one register write of
// the bytes `compose` gives (the node's ComposeWriteFunc); 0x4003 when it gives none, and
// address 0 sends nothing.
using ComposeWriteFn = bool (*)(impl::DeviceCore&, const DeviceStateEPNodePtr&,
                                std::vector<std::uint8_t>& bytes);
QXResult_enum DeviceStateSendComposedWrite(impl::DeviceCore& device,
                                           const DeviceStateEPNodePtr& node, std::uint32_t address,
                                           ComposeWriteFn compose);

// Wires a setting backed by a device register: the poll writes and reads it with the two
// send callbacks above; `update`, `read` and `write` give its value's meaning.
void DeviceStateWireRegisterEP(DeviceStateEPNode& node, UpdateDataFunc update, ReadDataFunc read,
                               WriteNumberFunc write);

}  // namespace trlab
