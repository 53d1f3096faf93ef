// The device side of an endpoint: the node's register shadow, its place in the register map,
// its flags for the device poll, its stream buffer and the callbacks through which the node
// group that made it converts between client values and register encodings; and the
// container of a device's endpoint nodes keyed by endpoint identifier (EPId).
//
// Ownership: nodes are held by shared pointer from the container (and, for the latest
//   delivery, from the device state's address table); a node owns its shadow, aux block,
//   customization, module references and a reference to its stream buffer.
// Lifetime: from DeviceStateCreateEP until its node group is cleared or the device state
//   goes.
// Thread-safety: none; created, read and changed only on the device's loop thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <unordered_map>
#include <vector>

#include "device/state/bringup_hold.h"
#include "foundations/qx_result.h"

namespace trlab {

class BufferFifoBase;
class DeviceModule;

namespace impl {
class DeviceCore;
}

// Polymorphic extra data that a node group hangs on an endpoint node; the device state only
// holds it and releases it with the node.
class NodeCustomizationBase {
  public:
    virtual ~NodeCustomizationBase() = default;
};

struct DeviceStateEPNode;
using DeviceStateEPNodePtr = std::shared_ptr<DeviceStateEPNode>;

// The callback slots. Every callback gets the device object and the node first and
// returns a result code (0 for success).
// Slot 1: data from the device (the node's slice of a delivery).
using UpdateDataFunc = std::function<QXResult_enum(impl::DeviceCore&, const DeviceStateEPNodePtr&,
                                                   const std::uint8_t* data, std::uint32_t length)>;
// Slot 2: the poll sends the node's changed value to `address` (0 when it has none).
using SendWriteFunc = std::function<QXResult_enum(impl::DeviceCore&, const DeviceStateEPNodePtr&,
                                                  std::uint32_t address)>;
// Slot 3: the poll asks the device for the node's value at `address`.
using SendReadFunc = SendWriteFunc;
// Slot 4: a client's get; the tags go into the value reply.
using ReadDataFunc = std::function<QXResult_enum(impl::DeviceCore&, const DeviceStateEPNodePtr&,
                                                 std::uint16_t tagA, std::uint16_t tagB)>;
// Slot 5: a client's set of a number, given as a double and as an int64.
using WriteNumberFunc =
    std::function<QXResult_enum(impl::DeviceCore&, const DeviceStateEPNodePtr&, std::uint16_t tagA,
                                std::uint16_t tagB, double value, std::int64_t integer)>;
// Slot 6: a server module sets a node that clients cannot write.
using SetNumberFunc = WriteNumberFunc;
// Slot 7: a client's set of bytes.
using WriteByteArrayFunc = std::function<QXResult_enum(
    impl::DeviceCore&, const DeviceStateEPNodePtr&, std::uint16_t tagA, std::uint16_t tagB,
    const std::uint8_t* data, std::uint32_t length)>;
// Slot 8: the bytes the node's SendWriteFunc would write, composed from the shadows it uses;
// false when it would write nothing. Needed only where the write is not the shadow itself
// (DeviceStateSendWrite); the poll compares it with what the instrument holds.
using ComposeWriteFunc = std::function<bool(impl::DeviceCore&, const DeviceStateEPNodePtr&,
                                            std::vector<std::uint8_t>& bytes)>;
// Slot 9: the instrument has taken every write of the node sent so far: it answered the read
// that the poll sends right behind each write of a node with this slot (a read-back), and no
// write of the node went out or is pending since. Called after updateData has had the answer.
using ConfirmWriteFunc =
    std::function<QXResult_enum(impl::DeviceCore&, const DeviceStateEPNodePtr&)>;

// Flag bits of DeviceStateEPNode::flags.
inline constexpr std::uint8_t kEPNodeChanged = 0x01;        // write pending
inline constexpr std::uint8_t kEPNodeReadWanted = 0x02;     // read to be requested
inline constexpr std::uint8_t kEPNodeReadRequested = 0x04;  // read requested, answer awaited
// Written while its read was wanted or awaited: the read's answer carries the value from
// before the write (the read goes out first) and must not replace the written one.
inline constexpr std::uint8_t kEPNodeWrittenWhileReading = 0x08;
// kEPNodeWriteHeld (0x10): a write held by the bring-up hold (bringup_hold.h).
// A write of a node with a confirmWrite slot went out without its read-back behind it (the
// read could not be sent): the answers still awaited are of a value the node no longer holds.
inline constexpr std::uint8_t kEPNodeWrittenSinceReadBack = 0x20;

struct DeviceStateEPNode {
    int epId = -1;
    std::uint32_t byteLength = 0;
    std::vector<std::uint8_t> bytes;  // register shadow, byteLength bytes; empty when 0
    std::vector<std::uint8_t> aux;    // extra bytes a node group keeps with the node
    // The node's register bytes as the instrument holds them, as far as this server knows: the
    // latest delivery, or the latest write the poll sent; empty when not known. Kept by the
    // bring-up hold (BringUpHold::delivered, BringUpHold::written), which compares held writes
    // with it.
    std::vector<std::uint8_t> reported;
    std::vector<std::shared_ptr<DeviceModule>> modules;  // modules that follow this node
    std::shared_ptr<NodeCustomizationBase> customization;
    std::shared_ptr<BufferFifoBase> stream;  // the endpoint's stream buffer once buffered
    std::uint8_t flags = 0;
    // Read-backs (the reads behind the writes of a node with a confirmWrite slot) sent and not
    // yet answered; the first `readBacksAhead` of them went out before the node's outstanding
    // read (kEPNodeReadRequested), whose answer comes after theirs. The instrument answers in
    // order: the answer to the last one carries what the node's last write set.
    std::uint16_t readBacks = 0;
    std::uint16_t readBacksAhead = 0;
    // When the last read-back went out (device clock).
    OptionalDeviceTime readBackAt;
    int row = -1;  // register-map row of the node's range, -1 = not register-mapped
    int instance = -1;
    int offset = 0;  // byte offset of the value within one instance
    int size = 0;    // byte length of the value within the range

    UpdateDataFunc updateData;
    SendWriteFunc sendWrite;
    SendReadFunc sendRead;
    ReadDataFunc readData;
    WriteNumberFunc writeNumber;
    SetNumberFunc setNumber;
    WriteByteArrayFunc writeByteArray;
    ComposeWriteFunc composeWrite;
    ConfirmWriteFunc confirmWrite;

    std::uint32_t auxLength() const { return static_cast<std::uint32_t>(aux.size()); }
    // The node's instance; 0 for a node of no instance.
    std::uint32_t instanceIndex() const {
        return instance < 0 ? 0u : static_cast<std::uint32_t>(instance);
    }
};

struct DeviceStateEPNodes {
    std::unordered_map<int, DeviceStateEPNodePtr> nodes;
    std::set<int> pending;          // nodes the next poll must handle, ascending EPId
    std::uint32_t changeCount = 0;  // incremented whenever a node is added or removed
    // The initial reads outstanding, and what waits for them.
    BringUpHold bringUpHold;
};

// Adds a node with a zeroed shadow of byteLength bytes. A second node with the same EPId
// throws QXException "An EPNodes with this EPId already exists.".
DeviceStateEPNodePtr DeviceStateEPNodesAdd(DeviceStateEPNodes& nodes, int epId,
                                           unsigned byteLength);
// The node of an EPId, empty when there is none.
DeviceStateEPNodePtr DeviceStateEPNodesGet(DeviceStateEPNodes& nodes, int epId);
// Marks a node for writing at the next poll; an EPId without node does nothing. A device
// update during bring-up marks a held write (BringUpHold::markChanged); any other mark is a
// client's write and holds nothing.
void DeviceStateEPNodesSetChanged(DeviceStateEPNodes& nodes, int epId);
void DeviceStateEPNodeSetChanged(DeviceStateEPNodes& nodes, const DeviceStateEPNodePtr& node);
// Marks a node for reading at the next poll (once until answered).
void DeviceStateEPNodesRequestRead(DeviceStateEPNodes& nodes, int epId);
// The common step of the marking operations: enters the node into the pending set.
void DeviceStateEPNodesAddPending(DeviceStateEPNodes& nodes, const DeviceStateEPNodePtr& node);
// Replaces the aux block with `length` bytes copied from `bytes` (zeros when null).
void DeviceStateEPNodesSetAux(DeviceStateEPNodes& nodes, const DeviceStateEPNodePtr& node,
                              unsigned length, const void* bytes);
void DeviceStateEPNodeSetAux(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                             unsigned length, const void* bytes);

}  // namespace trlab
