#include "tree/subscriptions.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>
#include <vector>

#include "foundations/log_summary.h"
#include "tree/dispatch_state.h"

namespace trlab {

namespace {

// The time-out as hours, minutes and seconds, two digits each: 00:00:06.
std::string formatTimeout(std::chrono::microseconds timeout) {
    const auto total = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
    char text[32];
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", static_cast<long long>(total / 3600),
                  static_cast<long long>((total / 60) % 60), static_cast<long long>(total % 60));
    return text;
}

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

// Endpoints changed per hold of treesLock(): the dispatcher, queued behind a subscription to a
// whole instrument (thousands of endpoints), gets its turn between the holds.
constexpr std::size_t kEndpointsPerHold = 256;

}  // namespace

QXResult_enum DispatcherAddSubscriber(Subscriber* subscriber) {
    auto& state = dispatchState();
    std::lock_guard guard(state.subscriberListLock);
    state.subscriberList.push_back(subscriber);
    return QX_SUCCESS;
}

QXResult_enum DispatcherRemoveSubscriber(Subscriber* subscriber) {
    auto& state = dispatchState();
    // The endpoints are let go of after the trees lock: one whose instrument has left meanwhile
    // goes with its stream buffer, which is not unmapped under a lock the dispatcher needs.
    std::vector<EndpointPtr> visited;
    {
        std::lock_guard treesGuard(state.treesLock);
        const auto subscribed = state.subscribedEndpoints.find(subscriber);
        if (subscribed != state.subscribedEndpoints.end()) {
            visited.reserve(subscribed->second.size());
            for (const auto& [address, tracked] : subscribed->second) {
                if (EndpointPtr endpoint = tracked.lock()) {
                    endpoint->subscribers.remove(subscriber);
                    visited.push_back(std::move(endpoint));
                }
            }
            state.subscribedEndpoints.erase(subscribed);
        }
    }
    // The list's lock for the list alone: a session that starts (DispatcherAddSubscriber) does
    // not wait for the walk of one that ends.
    std::lock_guard listGuard(state.subscriberListLock);
    state.subscriberList.remove(subscriber);
    return QX_SUCCESS;
}

QXResult_enum DispatcherEndpointAddSubscriber(const EndpointPtr& endpoint, Subscriber* subscriber) {
    auto& list = endpoint->subscribers;
    if (std::find(list.begin(), list.end(), subscriber) == list.end()) {
        list.push_back(subscriber);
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
    // Held until the lock is let go of: the last hold of a tree that has left meanwhile goes
    // with its FIFOs.
    std::vector<DispatcherTreePtr> trees;
    trees.reserve(endpoints.size());
    for (const EndpointPtr& endpoint : endpoints) {
        trees.push_back(endpoint->tree.lock());
    }
    auto& state = dispatchState();
    const auto timeout = state.subscribeLockTimeout;
    for (std::size_t from = 0; from < endpoints.size(); from += kEndpointsPerHold) {
        std::unique_lock guard(state.treesLock, std::defer_lock);
        if (!guard.try_lock_until(std::chrono::steady_clock::now() + timeout)) {
            // Summed: a client may repeat the request at any rate while the trees are busy.
            ProcessLogSummary().note(
                LogSummaryKind::RequestFailed,
                subscriber != nullptr ? subscriber->id : LogSummary::kNoSession, 1,
                "Can't get exclusive access to the tree within timeout " + formatTimeout(timeout) +
                    ", canceling command execution.");
            return QX_ERROR_TIMEOUT;
        }
        const std::size_t to = std::min(endpoints.size(), from + kEndpointsPerHold);
        for (std::size_t i = from; i < to; ++i) {
            if (!stillInItsTree(endpoints[i], trees[i])) {
                continue;
            }
            if (flag == 1) {
                DispatcherEndpointAddSubscriber(endpoints[i], subscriber);
            } else {
                DispatcherEndpointRemoveSubscriber(endpoints[i], subscriber);
            }
        }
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

}  // namespace trlab
