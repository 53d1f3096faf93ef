// A change of one session's subscriptions, and the queue of those posted to the dispatcher,
// which owns the endpoints' subscriber lists and applies them in its passes
// (tree/subscriptions.h).
//
// Ownership: a change is shared by its poster, the queue and its applier; the queue is part
//   of the process-wide dispatch state.
// Lifetime: a change lives until its poster and its applier have both let go of it; the last
//   one does so holding no dispatch lock (the endpoints it holds may be the last holds of
//   stream buffers).
// Thread-safety: `done`, `cancelled` and the queue's members are guarded by the queue's
//   `lock`; the rest of a change belongs to its poster until posted, then to its applier (the
//   dispatcher's thread, or the poster itself), which holds treesLock() while it applies.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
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
    std::size_t next = 0;    // Subscribe, Unsubscribe: endpoints handled so far
    bool done = false;       // applied whole; `applied` is notified
    bool cancelled = false;  // its poster gave up: what is not applied yet never will be
    std::condition_variable applied;
};

using SubscriptionChangePtr = std::shared_ptr<SubscriptionChange>;

struct SubscriptionChangeQueue {
    std::mutex lock;
    // Set while the dispatcher's thread runs its passes and applies posted changes; otherwise
    // a change is applied by its poster.
    bool taking = false;
    std::deque<SubscriptionChangePtr> pending;  // first posted first
};

}  // namespace trlab
