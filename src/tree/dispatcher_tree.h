// Dispatcher trees and endpoints: the per-owner (device or the server's own nodes) registry
// of the nodes that carry a value or a stream, with the owner's two FIFOs.
//
// Ownership: trees are owned by shared reference from the set of live trees and by their
//   owner; endpoints by their tree's endpoint map, their node and (while buffered) the
//   tree's buffered set. An endpoint refers to its tree weakly.
// Lifetime: a tree lives from DispatcherTreeCreator until its owner drops it after
//   DispatcherTreeRemover; an endpoint from DispatcherTreeAddEndpoint until its node's
//   endpoint is removed.
// Thread-safety: the endpoint tables, the buffered sets and every endpoint's subscriber list
//   are guarded by treesLock(); the tree's own `lock` serialises writers of its input FIFO.
//   Fields marked "dispatcher thread" are touched only by the dispatcher's pass.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "foundations/buffer_fifo.h"
#include "foundations/qx_fifo.h"
#include "foundations/qx_result.h"
#include "tree/subscriber.h"
#include "tree/tree_node.h"
#include "tree/value_record.h"

namespace trlab {

class DispatcherTree;

// The endpoints' stream buffer: BufferFifo<524288,33554432>. It holds some 280 ms of a
// demodulator stream at the full 1.84 MSa/s (64-byte records), 570 ms at half of it, so that the
// device loop never finds it full while the dispatcher is not scheduled for a few tens of
// milliseconds (the dispatcher merges queued messages, so the descriptors run out only with
// messages smaller than 64 bytes). Its memory follows the stream's rate, not that size: the
// device loop goes round a lap of 280 ms of what its stream wrote lately (at least 1 MiB and
// 16384 descriptors), going on beyond it only while the dispatcher has not taken all, and the
// pages beyond the lap are given back once the stream has been slower for some seconds
// (BufferFifo::followRate). At the full rate the lap is the whole ring. The rings are backed
// lazily, in large pages beyond their first 2 MiB where the system offers them, and are left
// out of core dumps.
inline constexpr std::uint32_t kStreamBufferSlots = 524288;
inline constexpr std::uint32_t kStreamBufferBytes = 33554432;
using EndpointStreamFifo = BufferFifo<kStreamBufferSlots, kStreamBufferBytes>;

// A node that carries a value or a stream, as the dispatcher sees it: its subscribers, its
// stream buffer while buffered, and the dispatcher's per-subscriber wait accounts.
class Endpoint {
  public:
    std::int32_t id = -1;  // the EPId, unique within its tree for the tree's whole life
    std::list<Subscriber*> subscribers;  // in the order they subscribed, one entry each
    std::string path;  // "/" + the node's path below treeRoot(), fixed at creation
    std::weak_ptr<DispatcherTree> tree;
    bool buffered = false;
    std::shared_ptr<BufferFifoBase> stream;       // stream data not yet forwarded
    std::int32_t valueType = QX_VALUE_TYPE_NONE;  // type of the records in `stream`
    std::vector<std::uint8_t> accumulation;       // dispatcher thread: data for throttled sessions
    bool accumulated = false;                     // dispatcher thread
    bool flush = false;                           // dispatcher thread
    std::uint16_t precision = 0;                  // decimals of the text form of doubles
};

using EndpointPtr = std::shared_ptr<Endpoint>;

struct EndpointById {
    bool operator()(const EndpointPtr& a, const EndpointPtr& b) const { return a->id < b->id; }
};

class DispatcherTree {
  public:
    std::int32_t number = 0;         // the device's serial number; 0 for the server's own tree
    std::shared_ptr<TreeNode> node;  // the owner's top node below treeRoot()
    std::int32_t nextEPId = 0;
    std::map<std::int32_t, EndpointPtr> endpoints;
    std::set<EndpointPtr, EndpointById> buffEps;  // endpoints with a stream buffer
    std::shared_ptr<QXFifo> outputFifo;  // value records from the owner, read by the dispatcher
    std::shared_ptr<QXFifo> inputFifo;   // command messages from sessions, read by the owner
    std::mutex lock;  // serialises writers of inputFifo and the tree's own building
    // Rung (under `lock`) after every command message committed to inputFifo, so that the
    // owner's thread stops waiting for anything else; set by the owner under `lock` while it
    // creates the tree. May be empty.
    std::function<void()> inputDoorbell;
    // Senders that found inputFifo full wait here, under `lock`, for the owner to take
    // messages (command_messages.h); the owner calls inputTaken() when it took some.
    std::condition_variable inputRoom;
    std::atomic<int> inputRoomWaiters{0};
    // How many command messages one requester may have waiting in inputFifo; 0: no limit.
    // Set by the owner while it creates the tree. With a limit, a requester's further
    // messages wait in its sender, so that one client's thousands of queued requests do not
    // stand in front of another client's single one; the owner must then report every
    // message it takes with inputTaken(requesters, count).
    std::uint32_t requesterQueueLimit = 0;
    // Under `lock`: the messages each requester (tagB) has waiting in inputFifo, while a
    // limit is set; requesters without any are not listed.
    std::map<std::uint16_t, std::uint32_t> queuedByRequester;
    // Under `lock`: set once the owner takes no more command messages, for good: its tree was
    // removed, or its loop has ended. Senders then queue nothing more and the waiting ones
    // stop waiting (command_messages.h); what is queued already is never taken.
    bool inputClosed = false;
    // Rung by the dispatcher's thread after it took a record from outputFifo, so that an
    // owner whose requests wait until their answers fit goes on (the bell of its AnswerRoom,
    // tree/answer_room.h). Set by the owner while it creates the tree (treesLock() held).
    // May be empty.
    std::function<void()> outputDoorbell;
    // Wakes the senders waiting for room in inputFifo; costs nothing while none waits.
    // Called by the owner's thread after it consumed messages.
    void inputTaken();
    // The same for an owner whose tree has a requester limit: `requesters` holds the tagB of
    // each of the `count` messages it consumed since its last report.
    void inputTaken(const std::uint16_t* requesters, std::size_t count);
    // Sets inputClosed and wakes the waiting senders. Called by DispatcherTreeRemover, and
    // by an owner whose loop ends before its tree is removed; takes `lock` unless the caller
    // says it holds it.
    void closeInput(bool lockHeld = false);
};

using DispatcherTreePtr = std::shared_ptr<DispatcherTree>;

// A scoped hold of the dispatch locks in their fixed order: commandLock() exclusively, then
// treesLock(), then optionally one tree's lock. Only one can exist at a time. Endpoint table
// operations require one to be alive. Not copyable; lives on its creator's stack.
class DispatcherTreeLock {
  public:
    DispatcherTreeLock(const DispatcherTreeLock&) = delete;
    DispatcherTreeLock& operator=(const DispatcherTreeLock&) = delete;
    ~DispatcherTreeLock();

    const DispatcherTreePtr& getTree() const { return tree_; }
    const std::shared_ptr<TreeNode>& getNode() const { return node_; }
    void setNode(std::shared_ptr<TreeNode> node) { node_ = std::move(node); }

  protected:
    DispatcherTreeLock();
    // Holds the tree and takes its lock.
    void holdTree(DispatcherTreePtr tree);

  private:
    DispatcherTreePtr tree_;
    std::shared_ptr<TreeNode> node_;
    bool treeLocked_ = false;
};

// Creates a tree with its device node ("DEV" + number) under treeRoot() and holds it.
class DispatcherTreeCreator : public DispatcherTreeLock {
  public:
    DispatcherTreeCreator(std::int32_t number, std::shared_ptr<QXFifo> outputFifo,
                          std::shared_ptr<QXFifo> inputFifo);
};

// Locks an existing tree for building further nodes.
class DispatcherTreeLocker : public DispatcherTreeLock {
  public:
    explicit DispatcherTreeLocker(DispatcherTreePtr tree);
};

// Removes a tree: its subscriptions, endpoints and its node below treeRoot().
class DispatcherTreeRemover : public DispatcherTreeLock {
  public:
    explicit DispatcherTreeRemover(DispatcherTreePtr tree);
};

// Registers a new endpoint for the node; stores its EPId through outEPId when not null.
// Throws QXException "Not locked." when no dispatcher tree lock is alive.
void DispatcherTreeAddEndpoint(const DispatcherTreePtr& tree, const std::shared_ptr<TreeNode>& node,
                               std::uint16_t precision, std::int32_t* outEPId);

// Gives the endpoint a stream buffer (once) of the given record type and returns it.
// Throws "Not locked." or "EndpointId out of range."; a removed endpoint throws
// QXNotFoundException.
std::shared_ptr<BufferFifoBase> DispatcherTreeBufferEndpoint(const DispatcherTreePtr& tree,
                                                             std::int32_t epId,
                                                             QXValueType_enum valueType);

// Takes the stream buffer away; 0 also when the endpoint was not buffered.
QXResult_enum DispatcherTreeUnbufferEndpoint(const DispatcherTreePtr& tree,
                                             const EndpointPtr& endpoint);

// Removes the endpoints of the node and all its descendants, then the node's children.
QXResult_enum DispatcherTreeRemoveNodeChildren(const DispatcherTreePtr& tree,
                                               const std::shared_ptr<TreeNode>& node);

// Builds LEVEL and OUT below parent, registers their endpoints and buffers OUT as a byte
// array stream. Called by the server's own node tree under the creator lock of its tree.
QXResult_enum registerDebugNodes(const DispatcherTreePtr& tree,
                                 const std::shared_ptr<TreeNode>& parent);

// "/" followed by the node's path below treeRoot(), without taking any lock.
std::string DispatcherEndpointPathOf(const std::shared_ptr<TreeNode>& node);

}  // namespace trlab
