// The process-wide dispatch state: the root of all nodes, the set of live dispatcher trees,
// the subscriber list and the three dispatch locks.
//
// Ownership: one object for the process, created on first use (before worker threads run,
//   through DispatcherInit or the first call of any accessor) and kept until exit.
// Thread-safety: lock order is commandLock(), then treesLock(), then one tree's lock;
//   subscriberListLock and the subscription changes' lock are each taken alone or after
//   treesLock(). The members say which lock guards them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

#include "foundations/constants.h"
#include "platform/doorbell.h"
#include "tree/dispatcher_tree.h"
#include "tree/reentrant_shared_mutex.h"
#include "tree/subscriber.h"
#include "tree/subscription_change.h"
#include "tree/tree_node.h"
#include "tree/yielding_mutex.h"

namespace trlab {

struct DispatcherTreeOrder {
    bool operator()(const DispatcherTreePtr& a, const DispatcherTreePtr& b) const {
        if (a->number != b->number) {
            return a->number < b->number;
        }
        return a.get() < b.get();
    }
};

struct DispatchState {
    std::shared_ptr<TreeNode> treeRoot;  // guarded by commandLock
    // Guards the shape of the node tree: exclusive while a dispatcher tree lock exists,
    // shared while a session resolves paths or sends commands.
    ReentrantSharedMutex commandLock;
    // Guards dispatcherTrees, every tree's endpoint table and buffered set, every endpoint's
    // subscriber list and subscribedEndpoints. Taken by the dispatcher pass after pass
    // (lockForPass), which stands back while a dispatcher tree lock (a bring-up) waits for it,
    // and by subscription changes only while the dispatcher's thread does not run.
    YieldingMutex treesLock;
    std::mutex subscriberListLock;  // guards subscriberList and subscriberById
    std::set<DispatcherTreePtr, DispatcherTreeOrder> dispatcherTrees;
    std::list<Subscriber*> subscriberList;  // every session, in the order they were created
    // The listed subscribers of each id, in the order listed: the requester of an answer or
    // a report of commands handled is the first, found without walking the list (one walk per
    // answer grew with the sessions served).
    std::unordered_map<std::uint16_t, std::vector<Subscriber*>> subscriberById;
    // The endpoints whose subscriber lists hold each subscriber, so that one that leaves
    // visits those alone, not every endpoint of every instrument (the dispatcher waits for
    // it). An endpoint that has gone since is passed over.
    std::unordered_map<const Subscriber*,
                       std::unordered_map<const Endpoint*, std::weak_ptr<Endpoint>>>
        subscribedEndpoints;
    // Numbers of dispatcher tree locks taken and released; equal when none is alive.
    std::atomic<std::int32_t> dispatcherLockCounter{0};
    std::atomic<std::int32_t> dispatcherUnlockCounter{0};
    std::int32_t debugLevelEPId = -1;
    std::int32_t debugOutEPId = -1;
    std::shared_ptr<BufferFifoBase> debugOutStream;
    // Subscription changes posted to the dispatcher (tree/subscriptions.h).
    SubscriptionChangeQueue subscriptionChanges;
    // How long a subscription change waits to be applied; tests shorten it.
    std::chrono::microseconds subscriptionTimeout{::trlab::treeLockTimeout};
    // The clock of those waits; tests step it by hand (and wake the waiting posters).
    std::function<std::chrono::steady_clock::time_point()> subscriptionClock = [] {
        return std::chrono::steady_clock::now();
    };
    // The dispatcher's doorbell: rung by whoever commits a value record to a tree's output
    // FIFO or data to an endpoint's stream buffer (DispatcherWake).
    std::shared_ptr<Doorbell> dispatcherDoorbell = std::make_shared<Doorbell>();
    // Set while the dispatcher knows of stream data and waits at most until its forwarding
    // time: stream writers need not ring it then (DispatcherWakeForStream).
    std::atomic<bool> dispatcherStreamTimed{false};
};

DispatchState& dispatchState();

// Shortcuts to the members most callers need.
inline const std::shared_ptr<TreeNode>& treeRoot() {
    return dispatchState().treeRoot;
}
inline ReentrantSharedMutex& commandLock() {
    return dispatchState().commandLock;
}
inline YieldingMutex& treesLock() {
    return dispatchState().treesLock;
}

// The listed subscriber of `id` (the first listed, should several share it), or null. The
// caller holds subscriberListLock.
Subscriber* DispatcherListedSubscriber(std::uint16_t id);
// Lists and unlists a subscriber (subscriberList and subscriberById); one not listed is left
// alone (it need not be alive). The caller holds subscriberListLock.
void DispatcherListSubscriber(Subscriber* subscriber);
void DispatcherUnlistSubscriber(Subscriber* subscriber);

// True while any dispatcher tree lock is alive (not necessarily the caller's).
bool DispatcherIsLocked();

// Tells the dispatcher that a value record waits for it; call after the commit. Cheap while
// the dispatcher is busy (no system call then).
void DispatcherWake() noexcept;
// The same for data committed to an endpoint's stream buffer: stream data goes out at the
// forwarding cadence, so this rings only when the dispatcher does not already wait for its
// next forwarding time.
void DispatcherWakeForStream() noexcept;

// Empties the subscriber list and numbers treeRoot() 0; run when the dispatcher is created.
void DispatcherInit();
// Nothing to release; the state lives until exit.
void DispatcherDestroy();

}  // namespace trlab
