#include "tree/subscriptions.h"

#include <algorithm>
#include <chrono>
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
        if (subscribe) {
            DispatcherEndpointAddSubscriber(endpoint, change.subscriber);
        } else {
            DispatcherEndpointRemoveSubscriber(endpoint, change.subscriber);
        }
    }
    complete = change.next == change.endpoints.size();
    return handled;
}

// Posts the change to the dispatcher and waits until it is applied, or until the deadline
// (none: no limit); while the dispatcher takes no changes, applies it here under
// treesLock(), waiting for that lock until the deadline. False when the deadline passed.
bool applyChange(const SubscriptionChangePtr& change, std::optional<Deadline> deadline) {
    auto& state = dispatchState();
    auto& queue = state.subscriptionChanges;
    {
        std::unique_lock guard(queue.lock);
        if (queue.taking) {
            queue.pending.push_back(change);
            guard.unlock();
            DispatcherWake();
            guard.lock();
            const auto applied = [&] { return change->done; };
            if (!deadline) {
                change->applied.wait(guard, applied);
                return true;
            }
            if (change->applied.wait_until(guard, *deadline, applied)) {
                return true;
            }
            change->cancelled = true;
            return false;
        }
    }
    std::unique_lock trees(state.treesLock, std::defer_lock);
    if (!deadline) {
        trees.lock();
    } else if (!trees.try_lock_until(*deadline)) {
        return false;
    }
    bool complete = false;
    applySome(*change, kAll, complete);
    return true;
}

}  // namespace

QXResult_enum DispatcherAddSubscriber(Subscriber* subscriber) {
    auto& state = dispatchState();
    std::lock_guard guard(state.subscriberListLock);
    state.subscriberList.push_back(subscriber);
    return QX_SUCCESS;
}

QXResult_enum DispatcherRemoveSubscriber(Subscriber* subscriber) {
    auto& state = dispatchState();
    auto change = std::make_shared<SubscriptionChange>();
    change->kind = SubscriptionChange::Kind::Leave;
    change->subscriber = subscriber;
    // A session that never subscribed (most that come, ask and go) is on no endpoint's list:
    // it leaves without waiting for a pass, which a busy dispatcher may be slow to make.
    if (subscriber->everSubscribed.load(std::memory_order_acquire)) {
        applyChange(change, std::nullopt);
    }
    // The list's lock for the list alone: a session that starts (DispatcherAddSubscriber) does
    // not wait for the walk of one that ends. Once the record is off the list, the dispatcher
    // (which looks for a requester under that lock) writes into the session no more.
    std::lock_guard listGuard(state.subscriberListLock);
    state.subscriberList.remove(subscriber);
    return QX_SUCCESS;
}

QXResult_enum DispatcherEndpointAddSubscriber(const EndpointPtr& endpoint, Subscriber* subscriber) {
    auto& list = endpoint->subscribers;
    if (std::find(list.begin(), list.end(), subscriber) == list.end()) {
        list.push_back(subscriber);
        subscriber->everSubscribed.store(true, std::memory_order_release);
        // Also where an endpoint that has gone had the same address.
        dispatchState().subscribedEndpoints[subscriber][endpoint.get()] = endpoint;
    }
    return QX_SUCCESS;
}

QXResult_enum DispatcherEndpointRemoveSubscriber(const EndpointPtr& endpoint,
                                                 Subscriber* subscriber) {
    endpoint->subscribers.remove(subscriber);
    auto& subscribed = dispatchState().subscribedEndpoints;
    const auto tracked = subscribed.find(subscriber);
    if (tracked != subscribed.end()) {
        tracked->second.erase(endpoint.get());
        if (tracked->second.empty()) {
            subscribed.erase(tracked);
        }
    }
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
    const auto timeout = dispatchState().subscriptionTimeout;
    if (!applyChange(change, std::chrono::steady_clock::now() + timeout)) {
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
    std::deque<SubscriptionChangePtr> left;
    std::vector<SubscriptionChangePtr> toApply;
    {
        std::lock_guard guard(queue.lock);
        queue.taking = false;
        left.swap(queue.pending);
        for (const auto& change : left) {
            if (!change->cancelled) {
                toApply.push_back(change);
            }
        }
    }
    if (!toApply.empty()) {
        std::lock_guard trees(state.treesLock);
        for (const auto& change : toApply) {
            bool complete = false;
            applySome(*change, kAll, complete);
        }
    }
    std::lock_guard guard(queue.lock);
    for (const auto& change : toApply) {
        change->done = true;
        change->applied.notify_all();
    }
}

bool DispatcherApplySubscriptionChanges(std::vector<SubscriptionChangePtr>& letGo) {
    auto& queue = dispatchState().subscriptionChanges;
    std::size_t left = kEndpointsPerPass;
    std::unique_lock guard(queue.lock);
    while (left > 0 && !queue.pending.empty()) {
        SubscriptionChangePtr change = std::move(queue.pending.front());
        queue.pending.pop_front();
        if (change->cancelled) {
            letGo.push_back(std::move(change));
            continue;
        }
        // The queue is let go of while the slice is applied: posters post meanwhile.
        guard.unlock();
        bool complete = false;
        const std::size_t handled = applySome(*change, std::min(left, kEndpointsPerTurn), complete);
        left -= std::min(left, std::max<std::size_t>(handled, 1));
        guard.lock();
        if (complete) {
            change->done = true;
            change->applied.notify_all();
            letGo.push_back(std::move(change));
        } else if (change->cancelled) {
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
