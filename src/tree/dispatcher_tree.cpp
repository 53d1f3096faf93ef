/*
 * Keeps the registry of dispatcher trees, their endpoints and the subscriptions to them, all hung
 * off the shared dispatchState(). Work starts with a scoped lock object: creating one takes the
 * locks in a fixed order and its destructor gives them back, so a tree is created, extended or
 * removed as one step. While it lives, endpoints are added to a node, then given a stream buffer
 * by id. Removal runs the other way: subscriptions first, then buffer, table entry and node. A
 * tree's input side works beside this under the tree's own lock, where the owner reports consumed
 * messages and wakes blocked senders.
 */
#include "tree/dispatcher_tree.h"

#include <algorithm>

#include "foundations/qx_exception.h"
#include "tree/dispatch_node_defs.h"
#include "tree/dispatch_state.h"

namespace trlab {

namespace {

void requireLocked() {
    if (!DispatcherIsLocked()) {
        QX_THROW(QXException("Not locked."));
    }
}

// Cuts both directions of each subscription. The state's map is keyed by subscriber and holds raw
// endpoint addresses, so this has to run before the endpoint can be destroyed. A subscriber left
// with no endpoint loses its map entry too.
void dropSubscribers(Endpoint& endpoint) {
    // Nor is it among the endpoints its subscribers are subscribed to any more.
    auto& subscribed = dispatchState().subscribedEndpoints;
    for (Subscriber* subscriber : endpoint.subscribers) {
        const auto tracked = subscribed.find(subscriber);
        if (tracked != subscribed.end()) {
            tracked->second.erase(&endpoint);
            if (tracked->second.empty()) {
                subscribed.erase(tracked);
            }
        }
    }
    endpoint.subscribers.clear();
}

QXResult_enum removeEndpointOfNode(const DispatcherTreePtr& tree,
                                   const std::shared_ptr<TreeNode>& node) {
    // This shared reference keeps the endpoint alive after the node lets go of it, so its id can
    // still be read for the erase from the table.
    const EndpointPtr endpoint = node->endpoint();
    if (!endpoint) {
        return QX_SUCCESS;
    }
    dropSubscribers(*endpoint);
    const QXResult_enum result = DispatcherTreeUnbufferEndpoint(tree, endpoint);
    if (result != QX_SUCCESS) {
        return result;
    }
    node->setEndpoint(nullptr);
    tree->endpoints.erase(endpoint->id);
    return QX_SUCCESS;
}

QXResult_enum removeEndpointsBelow(const DispatcherTreePtr& tree,
                                   const std::shared_ptr<TreeNode>& node) {
    // The node's own endpoint goes before those of its children. The first failure ends the walk,
    // and endpoints removed up to then stay removed.
    QXResult_enum result = removeEndpointOfNode(tree, node);
    if (result != QX_SUCCESS) {
        return result;
    }
    for (const auto& child : node->children()) {
        result = removeEndpointsBelow(tree, child);
        if (result != QX_SUCCESS) {
            return result;
        }
    }
    return QX_SUCCESS;
}

}  // namespace

std::string DispatcherEndpointPathOf(const std::shared_ptr<TreeNode>& node) {
    const auto& root = treeRoot();
    std::string path;
    // Climbs from the node and puts each name in front: for b below a below the root the path
    // grows from "/b" to "/a/b". The root itself, or a null node, gives "/".
    for (auto n = node; n && n != root; n = n->parent()) {
        path.insert(0, n->name());
        path.insert(0, "/");
    }
    return path.empty() ? std::string("/") : path;
}

DispatcherTreeLock::DispatcherTreeLock() {
    auto& state = dispatchState();
    state.commandLock.lock();
    state.treesLock.lock();
    state.dispatcherLockCounter.fetch_add(1);
}

DispatcherTreeLock::~DispatcherTreeLock() {
    auto& state = dispatchState();
    // The tree's mutex is unlocked while tree_ still refers to the tree; the reset below may drop
    // the last reference, and a mutex must not be destroyed while locked. Both resets come before
    // treesLock is released, so such a destruction still happens under it.
    if (tree_ && treeLocked_) {
        tree_->lock.unlock();
    }
    state.dispatcherUnlockCounter.fetch_add(1);
    node_.reset();
    tree_.reset();
    state.treesLock.unlock();
    state.commandLock.unlock();
}

// Call at most once per object: a second call would replace tree_ without unlocking the first
// tree. When it throws from a derived constructor, the base destructor still runs and releases the
// two outer locks, and treeLocked_ keeps it from unlocking a tree mutex that was not taken.
void DispatcherTreeLock::holdTree(DispatcherTreePtr tree) {
    if (!tree) {
        QX_THROW(QXException("Invalid tree (NULL pointer)."));
    }
    tree_ = std::move(tree);
    tree_->lock.lock();
    treeLocked_ = true;
}

void DispatcherTree::inputTaken() {
    if (inputRoomWaiters.load() > 0) {
        // Taken and released so that a sender between its look at the FIFO and its wait
        // cannot miss the notification.
        { std::lock_guard guard(lock); }
        inputRoom.notify_all();
    }
}

void DispatcherTree::inputTaken(const std::uint16_t* requesters, std::size_t count) {
    if (count == 0) {
        return;
    }
    {
        std::lock_guard guard(lock);
        for (std::size_t i = 0; i < count; ++i) {
            const auto it = queuedByRequester.find(requesters[i]);
            if (it == queuedByRequester.end()) {
                continue;  // queued without a requester, or before the limit counted
            }
            // With counts {7: 3, 9: 1} and requesters 7, 7, 9, requester 7 drops to 1 and
            // requester 9 reaches 0 and is erased, so the map lists just those with messages
            // waiting.
            if (--it->second == 0) {
                queuedByRequester.erase(it);
            }
        }
    }
    // No empty lock and unlock is needed here as in the other overload, because the counts were
    // just changed under the same lock.
    if (inputRoomWaiters.load() > 0) {
        inputRoom.notify_all();
    }
}

void DispatcherTree::closeInput(bool lockHeld) {
    // std::mutex is not recursive, so a caller that already holds the lock has to say so instead
    // of having it taken again.
    if (lockHeld) {
        inputClosed = true;
    } else {
        std::lock_guard guard(lock);
        inputClosed = true;
    }
    inputRoom.notify_all();
}

DispatcherTreeCreator::DispatcherTreeCreator(std::int32_t number,
                                             std::shared_ptr<QXFifo> outputFifo,
                                             std::shared_ptr<QXFifo> inputFifo) {
    auto& state = dispatchState();
    auto node = addTreeNode<NodeDefs::KT5::DeviceRoot>(state.treeRoot);
    setNode(node);
    node->setNumber(static_cast<std::uint32_t>(number));
    node->setOrderIndex(number);
    // Sorted after the number and order index are set, so that the new node takes its place with
    // its final values.
    state.treeRoot->sortChildren();

    auto tree = std::make_shared<DispatcherTree>();
    tree->number = number;
    tree->node = node;
    tree->outputFifo = std::move(outputFifo);
    tree->inputFifo = std::move(inputFifo);
    // The tree's lock is taken before the tree joins the live set and stays held until this object
    // is destroyed, which leaves the owner time to finish setting it up.
    holdTree(tree);
    state.dispatcherTrees.insert(tree);
}

DispatcherTreeLocker::DispatcherTreeLocker(DispatcherTreePtr tree) {
    holdTree(std::move(tree));
    // The parameter has been moved from, so the node is read through the held tree.
    setNode(getTree()->node);
}

DispatcherTreeRemover::DispatcherTreeRemover(DispatcherTreePtr tree) {
    auto& state = dispatchState();
    holdTree(std::move(tree));
    const auto& held = getTree();
    setNode(held->node);
    held->closeInput(true);  // the tree's lock is held
    state.dispatcherTrees.erase(held);
    // Must precede the clearing of the tables, which may free the endpoints whose addresses the
    // subscription map still holds.
    for (auto& [id, endpoint] : held->endpoints) {
        dropSubscribers(*endpoint);
    }
    held->buffEps.clear();
    held->endpoints.clear();
    if (held->node) {
        held->node->removeChildren();
        auto parent = held->node->parent();
        if (parent) {
            const auto& siblings = parent->children();
            if (std::find(siblings.begin(), siblings.end(), held->node) != siblings.end()) {
                parent->removeChild(held->node);
            }
        }
    }
}

void DispatcherTreeAddEndpoint(const DispatcherTreePtr& tree, const std::shared_ptr<TreeNode>& node,
                               std::uint16_t precision, std::int32_t* outEPId) {
    requireLocked();
    // Ids count up from 0 and are not reused after a removal, so an old id cannot come to mean a
    // newer endpoint.
    const std::int32_t id = tree->nextEPId++;
    auto endpoint = std::make_shared<Endpoint>();
    endpoint->id = id;
    // The path is computed once from the node's present ancestors, so the node has to be in its
    // place in the tree by now.
    endpoint->path = DispatcherEndpointPathOf(node);
    endpoint->tree = tree;
    endpoint->precision = precision;
    tree->endpoints[id] = endpoint;
    if (outEPId != nullptr) {
        *outEPId = id;
    }
    node->setEndpoint(std::move(endpoint));
}

std::shared_ptr<BufferFifoBase> DispatcherTreeBufferEndpoint(const DispatcherTreePtr& tree,
                                                             std::int32_t epId,
                                                             QXValueType_enum valueType) {
    requireLocked();
    // Tells an id that was not issued from one whose endpoint is gone: with nextEPId at 5, ids -1
    // and 5 fail here, while a removed 3 passes and fails the lookup below.
    if (epId < 0 || epId >= tree->nextEPId) {
        QX_THROW(QXException("EndpointId out of range."));
    }
    auto it = tree->endpoints.find(epId);
    if (it == tree->endpoints.end()) {
        // Callers only buffer endpoints they have just registered.
        QX_THROW(QXNotFoundException("Endpoint has been removed."));
    }
    const EndpointPtr& endpoint = it->second;
    // A repeated call keeps the existing stream and its contents; it just sets the value type
    // anew, and the insert below changes nothing.
    if (!endpoint->buffered) {
        auto stream = std::make_shared<EndpointStreamFifo>();
        stream->preferLargePages();
        stream->leaveOutOfCoreDumps();
        endpoint->stream = std::move(stream);
        endpoint->buffered = true;
    }
    endpoint->valueType = valueType;
    tree->buffEps.insert(endpoint);
    return endpoint->stream;
}

QXResult_enum DispatcherTreeUnbufferEndpoint(const DispatcherTreePtr& tree,
                                             const EndpointPtr& endpoint) {
    if (endpoint->buffered) {
        auto it = tree->buffEps.find(endpoint);
        // The set compares by id alone, and ids are unique only within one tree. The pointer
        // comparison catches an endpoint of another tree that has the same id, before anything is
        // changed.
        if (it == tree->buffEps.end() || *it != endpoint) {
            QX_THROW(QXException("Tree not found in buffEps."));
        }
        tree->buffEps.erase(it);
        endpoint->stream.reset();
        endpoint->valueType = QX_VALUE_TYPE_NONE;
        endpoint->buffered = false;
    }
    return QX_SUCCESS;
}

QXResult_enum DispatcherTreeRemoveNodeChildren(const DispatcherTreePtr& tree,
                                               const std::shared_ptr<TreeNode>& node) {
    requireLocked();
    // Endpoints go first, while the descendants can still be reached through the node. The node
    // itself stays but loses its own endpoint as well; on failure its children are kept.
    const QXResult_enum result = removeEndpointsBelow(tree, node);
    if (result != QX_SUCCESS) {
        return result;
    }
    node->removeChildren();
    return QX_SUCCESS;
}

QXResult_enum registerDebugNodes(const DispatcherTreePtr& tree,
                                 const std::shared_ptr<TreeNode>& parent) {
    auto& state = dispatchState();
    auto level = addTreeNode<NodeDefs::Debug::Level>(parent);
    std::int32_t levelId = -1;
    DispatcherTreeAddEndpoint(tree, level, 0, &levelId);
    state.debugLevelEPId = levelId;
    auto out = addTreeNode<NodeDefs::Debug::Out>(parent);
    std::int32_t outId = -1;
    DispatcherTreeAddEndpoint(tree, out, 0, &outId);
    state.debugOutEPId = outId;
    // Buffering looks the endpoint up by id, so OUT has to be registered first. LEVEL gets an
    // endpoint without a stream.
    state.debugOutStream = DispatcherTreeBufferEndpoint(tree, outId, QX_VALUE_TYPE_BYTE_ARRAY);
    return QX_SUCCESS;
}

}  // namespace trlab
