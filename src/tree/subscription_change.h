// A change of one session's subscriptions, and the queue of those posted to the dispatcher,
// which owns the endpoints' subscriber lists and applies them in its passes
// (tree/subscriptions.h).
//
// Ownership: a change is shared by its poster, the queue and its applier; the queue is part
//   of the process-wide dispatch state.
// Lifetime: a change lives until its poster, its applier, the queue's `undoing` and the later
//   change that waits for it have all let go of it; the last one does so holding no dispatch
//   lock (the endpoints it holds may be the last holds of stream buffers).
// Thread-safety: `taken`, `cancelled`, `done`, `failed`, `after` and the queue's members are
//   guarded by the queue's `lock`; the rest of a change belongs to its poster until posted,
//   then to its applier (the dispatcher's thread, or the poster itself), which holds
//   treesLock() while it applies or undoes it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "tree/dispatcher_tree.h"
#include "tree/subscriber.h"

namespace trlab {

struct SubscriptionChange {
    enum class Kind {
        Subscribe,    // adds the subscriber to `endpoints`
        Unsubscribe,  // takes it off `endpoints`
        Leave,        // takes it off every endpoint it is subscribed to
    };
    Kind kind = Kind::Subscribe;
    Subscriber* subscriber = nullptr;
    // Subscribe, Unsubscribe: the endpoints to change, with their trees as taken before (an
    // endpoint no longer in its tree is passed over). Leave: the endpoints left so far.
    std::vector<EndpointPtr> endpoints;
    std::vector<DispatcherTreePtr> trees;
    std::size_t next = 0;  // Subscribe, Unsubscribe: endpoints handled so far
    // Subscribe, Unsubscribe: where in `endpoints` the change added or took off the
    // subscriber's entry (not those it found as asked), so that a change given up is undone;
    // room for all is made before it is posted.
    std::vector<std::size_t> changed;
    bool taken = false;      // its applier has begun on it
    bool cancelled = false;  // its poster gave up: what was applied is undone, the rest never is
    bool done = false;       // applied whole, or undone once cancelled; `settled` is notified
    bool failed = false;     // its applier failed on it (undone, where it applied anything)
    std::condition_variable settled;
    // The same subscriber's change that its poster gave up part-way before this one was
    // posted: this one is begun once that one is undone.
    std::shared_ptr<SubscriptionChange> after;
};

using SubscriptionChangePtr = std::shared_ptr<SubscriptionChange>;

struct SubscriptionChangeQueue {
    std::mutex lock;
    // Set while the dispatcher's thread runs its passes and applies posted changes; otherwise
    // a change is applied by its poster.
    bool taking = false;
    std::deque<SubscriptionChangePtr> pending;  // first posted first
    // Each subscriber's last change given up part-way and not undone yet (it is in `pending`).
    std::unordered_map<const Subscriber*, SubscriptionChangePtr> undoing;
};

}  // namespace trlab
