#include "tree/subscriptions.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <sstream>
#include <unordered_set>
#include <vector>

#include "foundations/log_numbers.h"
#include "foundations/log_summary.h"
#include "tree/dispatch_state.h"

namespace trlab {

namespace {

using Deadline = std::chrono::steady_clock::time_point;

// Endpoints the dispatcher changes per pass, over all posted changes; and at most per change
// and turn, so that a change of a few endpoints is not kept behind a whole instrument's.
constexpr std::size_t kEndpointsPerPass = 2048;
constexpr std::size_t kEndpointsPerTurn = 256;
constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();

// Whether the endpoint is still part of `tree`, its tree as taken before the lock: not removed
// with its node, nor with its tree (an instrument that left or was brought up again). The
// caller holds treesLock(), and the tree itself, so that the last hold of a tree that has
// left is not let go of under the lock.
bool stillInItsTree(const EndpointPtr& endpoint, const DispatcherTreePtr& tree) {
    if (!tree) {
        return false;
    }
    const auto found = tree->endpoints.find(endpoint->id);
    return found != tree->endpoints.end() && found->second == endpoint;
}

void collectEndpoints(const std::shared_ptr<TreeNode>& node,
                      std::unordered_set<const Endpoint*>& seen,
                      std::vector<EndpointPtr>& endpoints) {
    if (const EndpointPtr& endpoint = node->endpoint()) {
        if (seen.insert(endpoint.get()).second) {
            endpoints.push_back(endpoint);
        }
    }
    for (std::size_t i = 0; i < node->childCount(); ++i) {
        collectEndpoints(node->childAt(static_cast<unsigned>(i)), seen, endpoints);
    }
}

// Adds the subscriber's entry at the endpoint unless it has one, noting the endpoint among
// its subscribed ones; true when it added it. The caller holds treesLock().
bool addEntry(const EndpointPtr& endpoint, Subscriber* subscriber) {
    auto& list = endpoint->subscribers;
    if (std::find(list.begin(), list.end(), subscriber) != list.end()) {
        return false;
    }
    list.push_back(subscriber);
    subscriber->everSubscribed.store(true, std::memory_order_release);
    // Also where an endpoint that has gone had the same address.
    dispatchState().subscribedEndpoints[subscriber][endpoint.get()] = endpoint;
    return true;
}

// Takes the subscriber's entry off the endpoint; true when it had one. The caller holds
// treesLock().
bool removeEntry(const EndpointPtr& endpoint, Subscriber* subscriber) {
    auto& list = endpoint->subscribers;
    const auto found = std::find(list.begin(), list.end(), subscriber);
    if (found == list.end()) {
        return false;
    }
    list.erase(found);
    auto& subscribed = dispatchState().subscribedEndpoints;
    const auto tracked = subscribed.find(subscriber);
    if (tracked != subscribed.end()) {
        tracked->second.erase(endpoint.get());
        if (tracked->second.empty()) {
            subscribed.erase(tracked);
        }
    }
    return true;
}

// Applies up to `most` endpoints of the change (at least one while any is left); the caller
// holds treesLock(). Returns how many it handled; the change is complete when none is left.
std::size_t applySome(SubscriptionChange& change, std::size_t most, bool& complete) {
    std::size_t handled = 0;
    if (change.kind == SubscriptionChange::Kind::Leave) {
        auto& subscribed = dispatchState().subscribedEndpoints;
        const auto tracked = subscribed.find(change.subscriber);
        if (tracked != subscribed.end()) {
            auto& endpoints = tracked->second;
            for (auto it = endpoints.begin(); it != endpoints.end() && handled < most; ++handled) {
                // An endpoint that has gone since is passed over; the others are held by the
                // change, to be let go of after the lock.
                if (EndpointPtr endpoint = it->second.lock()) {
                    endpoint->subscribers.remove(change.subscriber);
                    change.endpoints.push_back(std::move(endpoint));
                }
                it = endpoints.erase(it);
            }
            if (endpoints.empty()) {
                subscribed.erase(tracked);
            }
        }
        complete = subscribed.count(change.subscriber) == 0;
        return handled;
    }
    const bool subscribe = change.kind == SubscriptionChange::Kind::Subscribe;
    for (; change.next < change.endpoints.size() && handled < most; ++change.next, ++handled) {
        const EndpointPtr& endpoint = change.endpoints[change.next];
        if (!stillInItsTree(endpoint, change.trees[change.next])) {
            continue;
        }
        // Noted first (its room was made before): an entry half added is taken off again.
        const bool has = std::find(endpoint->subscribers.begin(), endpoint->subscribers.end(),
                                   change.subscriber) != endpoint->subscribers.end();
        if (has != subscribe) {
            change.changed.push_back(change.next);
            if (subscribe) {
                addEntry(endpoint, change.subscriber);
            } else {
                removeEntry(endpoint, change.subscriber);
            }
        }
    }
    complete = change.next == change.endpoints.size();
    return handled;
}

// Undoes up to `most` endpoints of what the change applied, last first, so that once it is
// complete the session's subscriptions are as they were before the change; the caller holds
// treesLock(). Returns how many it handled.
std::size_t undoSome(SubscriptionChange& change, std::size_t most, bool& complete) {
    const bool subscribe = change.kind == SubscriptionChange::Kind::Subscribe;
    std::size_t handled = 0;
    for (; !change.changed.empty() && handled < most; ++handled) {
        const std::size_t at = change.changed.back();
        const EndpointPtr& endpoint = change.endpoints[at];
        if (stillInItsTree(endpoint, change.trees[at])) {
            if (subscribe) {
                removeEntry(endpoint, change.subscriber);
            } else {
                addEntry(endpoint, change.subscriber);
            }
        }
        change.changed.pop_back();
    }
    complete = change.changed.empty();
    return handled;
}

// Marks the change done and tells its poster; a change given up is then no longer the one its
// subscriber's next change waits for. The caller holds the queue's lock, and the change (the
// queue's `undoing` may have held it too).
void markDone(SubscriptionChange& change) {
    auto& undoing = dispatchState().subscriptionChanges.undoing;
    const auto found = undoing.find(change.subscriber);
    if (found != undoing.end() && found->second.get() == &change) {
        undoing.erase(found);
    }
    change.done = true;
    change.settled.notify_all();
}

// Tells the poster that its change failed on the applier (an exception on its way out): what
// the change applied is undone first, as far as that goes. `queue` is the queue's lock,
// held or not; it is held on return.
void failChange(SubscriptionChange& change, std::unique_lock<std::mutex>& queue) noexcept {
    if (queue.owns_lock()) {
        queue.unlock();
    }
    try {
        bool complete = false;
        undoSome(change, kAll, complete);
    } catch (...) {
        // Left as far as it went: the failure that brought it here goes on.
    }
    queue.lock();
    change.failed = true;
    markDone(change);
}

// Works on a change its applier holds, with treesLock() held and the queue's lock held by
// `queue` (let go of while endpoints change, so that posters post meanwhile): applies up to
// `most` endpoints of it, or, once its poster has given up, undoes up to `most` of what it
// applied; nothing while the subscriber's change given up before it is not undone yet.
// Returns the endpoints handled; `settled` tells whether the change is done with (applied
// whole, undone, or given up before it was begun) or has more to do.
std::size_t advance(SubscriptionChange& change, std::size_t most,
                    std::unique_lock<std::mutex>& queue, bool& settled) {
    settled = true;
    if (change.cancelled && !change.taken) {
        return 0;  // nothing applied; its poster has gone
    }
    if (change.after && !change.after->done) {
        settled = false;
        return 0;
    }
    change.taken = true;
    const bool undoing = change.cancelled;
    queue.unlock();
    std::size_t handled = 0;
    bool complete = false;
    try {
        handled = undoing ? undoSome(change, most, complete) : applySome(change, most, complete);
    } catch (...) {
        failChange(change, queue);
        throw;
    }
    queue.lock();
    // A poster that gave up while this was applied finds it undone from the next turn on.
    settled = complete && (undoing || !change.cancelled);
    if (settled) {
        markDone(change);
    }
    return handled;
}

// Posts the change to the dispatcher and waits until it is applied, or until the deadline
// (none: no limit); while the dispatcher takes no changes, applies it here under
// treesLock(), waiting for that lock until the deadline. False when the change was not
// applied: then nothing of it is. What the dispatcher had applied of it is undone at its next
// pass, before any later change of the subscriber (which waits for that, `after`); this
// returns at the deadline all the same.
bool applyChange(const SubscriptionChangePtr& change, std::optional<Deadline> deadline) {
    auto& state = dispatchState();
    auto& queue = state.subscriptionChanges;
    {
        std::unique_lock guard(queue.lock);
        if (queue.taking) {
            const auto earlier = queue.undoing.find(change->subscriber);
            if (earlier != queue.undoing.end()) {
                change->after = earlier->second;
            }
            queue.pending.push_back(change);
            guard.unlock();
            DispatcherWake();
            guard.lock();
            while (!change->done) {
                if (!deadline) {
                    change->settled.wait(guard);
                    continue;
                }
                const auto now = state.subscriptionClock();
                if (now >= *deadline) {
                    break;
                }
                change->settled.wait_for(guard, *deadline - now);
            }
            if (change->done) {
                return !change->failed;
            }
            change->cancelled = true;
            if (!change->taken) {
                change->done = true;  // nothing of it applied, nor ever will be
                return false;
            }
            // Part of it may be applied: the dispatcher undoes that at its next pass, before
            // the subscriber's next change.
            queue.undoing[change->subscriber] = change;
            guard.unlock();
            DispatcherWake();
            return false;
        }
    }
    std::unique_lock trees(state.treesLock, std::defer_lock);
    if (!deadline) {
        trees.lock();
    } else if (!trees.try_lock_for(*deadline - state.subscriptionClock())) {
        return false;
    }
    bool complete = false;
    try {
        applySome(*change, kAll, complete);
    } catch (...) {
        undoSome(*change, kAll, complete);
        throw;
    }
    return true;
}

}  // namespace

QXResult_enum DispatcherAddSubscriber(Subscriber* subscriber) {
    auto& state = dispatchState();
    std::lock_guard guard(state.subscriberListLock);
    DispatcherListSubscriber(subscriber);
    return QX_SUCCESS;
}

QXResult_enum DispatcherRemoveSubscriber(Subscriber* subscriber) {
    auto& state = dispatchState();
    auto change = std::make_shared<SubscriptionChange>();
    change->kind = SubscriptionChange::Kind::Leave;
    change->subscriber = subscriber;
    // A session that never subscribed (most that come, ask and go) is on no endpoint's list:
    // it leaves without waiting for a pass, which a busy dispatcher may be slow to make.
    if (subscriber->everSubscribed.load(std::memory_order_acquire) &&
        !applyChange(change, std::nullopt)) {
        // The dispatcher failed on it (and ends): the rest is taken off here.
        std::lock_guard trees(state.treesLock);
        bool complete = false;
        applySome(*change, kAll, complete);
    }
    // The list's lock for the list alone: a session that starts (DispatcherAddSubscriber) does
    // not wait for the walk of one that ends. Once the record is off the list, the dispatcher
    // (which looks for a requester under that lock) writes into the session no more.
    std::lock_guard listGuard(state.subscriberListLock);
    DispatcherUnlistSubscriber(subscriber);
    return QX_SUCCESS;
}

QXResult_enum DispatcherEndpointAddSubscriber(const EndpointPtr& endpoint, Subscriber* subscriber) {
    addEntry(endpoint, subscriber);
    return QX_SUCCESS;
}

QXResult_enum DispatcherEndpointRemoveSubscriber(const EndpointPtr& endpoint,
                                                 Subscriber* subscriber) {
    removeEntry(endpoint, subscriber);
    return QX_SUCCESS;
}

std::vector<EndpointPtr> DispatcherSubscriptionEndpoints(const NodeSet& set) {
    std::vector<EndpointPtr> endpoints;
    std::unordered_set<const Endpoint*> seen;
    for (const auto& node : set) {
        collectEndpoints(node, seen, endpoints);
    }
    return endpoints;
}

QXResult_enum DispatcherSubscribeEndpoints(Subscriber* subscriber,
                                           const std::vector<EndpointPtr>& endpoints,
                                           std::int32_t flag) {
    if (endpoints.empty()) {
        return QX_SUCCESS;
    }
    if (flag == 1 && subscriber != nullptr) {
        subscriber->everSubscribed.store(true, std::memory_order_release);
    }
    auto change = std::make_shared<SubscriptionChange>();
    change->kind =
        flag == 1 ? SubscriptionChange::Kind::Subscribe : SubscriptionChange::Kind::Unsubscribe;
    change->subscriber = subscriber;
    change->endpoints = endpoints;
    change->trees.reserve(endpoints.size());
    for (const EndpointPtr& endpoint : endpoints) {
        change->trees.push_back(endpoint->tree.lock());
    }
    change->changed.reserve(endpoints.size());
    const auto& state = dispatchState();
    const auto timeout = state.subscriptionTimeout;
    if (!applyChange(change, state.subscriptionClock() + timeout)) {
        // Summed: a client may repeat the request at any rate while the dispatcher is busy.
        std::ostringstream text;
        text << "Can't get exclusive access to the tree within timeout "
             << logging::clockTime(timeout) << ", canceling command execution.";
        ProcessLogSummary().note(LogSummaryKind::RequestFailed,
                                 subscriber != nullptr ? subscriber->id : LogSummary::kNoSession, 1,
                                 text.str());
        return QX_ERROR_TIMEOUT;
    }
    return QX_SUCCESS;
}

QXResult_enum DispatcherSubscribe(Subscriber* subscriber, const NodeSet& set, std::int32_t flag) {
    std::vector<EndpointPtr> endpoints;
    {
        std::shared_lock commandGuard(commandLock());
        endpoints = DispatcherSubscriptionEndpoints(set);
    }
    return DispatcherSubscribeEndpoints(subscriber, endpoints, flag);
}

QXResult_enum DispatcherSubscribeNode(const std::shared_ptr<TreeNode>& node, Subscriber* subscriber,
                                      std::int32_t flag) {
    return DispatcherSubscribe(subscriber, NodeSet{node}, flag);
}

void DispatcherTakeSubscriptionChanges() {
    auto& queue = dispatchState().subscriptionChanges;
    std::lock_guard guard(queue.lock);
    queue.taking = true;
}

void DispatcherStopTakingSubscriptionChanges() {
    auto& state = dispatchState();
    auto& queue = state.subscriptionChanges;
    {
        std::lock_guard guard(queue.lock);
        if (queue.pending.empty()) {
            queue.taking = false;
            return;
        }
    }
    // Let go of after the trees lock.
    std::deque<SubscriptionChangePtr> left;
    // Held from before posters apply their changes themselves until those left are settled,
    // so that none of theirs comes before an undo left here.
    std::lock_guard trees(state.treesLock);
    std::unique_lock guard(queue.lock);
    queue.taking = false;
    left.swap(queue.pending);
    // Each is settled, also after another failed: their posters wait for them. A change that
    // waits for an earlier one's undo is taken up again once that one has had its turn.
    std::exception_ptr failure;
    for (bool more = true; more;) {
        more = false;
        for (const auto& change : left) {
            if (change->done || (change->cancelled && !change->taken)) {
                continue;
            }
            more = true;
            try {
                bool settled = false;
                advance(*change, kAll, guard, settled);
            } catch (...) {
                if (!failure) {
                    failure = std::current_exception();
                }
            }
        }
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

bool DispatcherApplySubscriptionChanges(std::vector<SubscriptionChangePtr>& letGo) {
    auto& queue = dispatchState().subscriptionChanges;
    std::size_t left = kEndpointsPerPass;
    std::unique_lock guard(queue.lock);
    while (left > 0 && !queue.pending.empty()) {
        SubscriptionChangePtr change = std::move(queue.pending.front());
        queue.pending.pop_front();
        bool settled = false;
        const std::size_t handled =
            advance(*change, std::min(left, kEndpointsPerTurn), guard, settled);
        left -= std::min(left, std::max<std::size_t>(handled, 1));
        // An unfinished change goes to the back. A later change of the same session is posted
        // only once its poster is done with it: settled, or given up (and then waits for it).
        if (settled) {
            letGo.push_back(std::move(change));
        } else {
            queue.pending.push_back(std::move(change));
        }
    }
    return !queue.pending.empty();
}

bool DispatcherSubscriptionChangesWaiting() {
    auto& queue = dispatchState().subscriptionChanges;
    const std::lock_guard guard(queue.lock);
    return !queue.pending.empty();
}

}  // namespace trlab
