#include "tree/subscriptions.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <vector>

#include "foundations/logging.h"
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

#if defined(__SANITIZE_THREAD__)
#define VERODOVE_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VERODOVE_THREAD_SANITIZER 1
#endif
#endif

// Waits at most `timeout` for the lock. With a steady-clock deadline libstdc++ waits in
// pthread_mutex_clocklock, which ThreadSanitizer's runtime (GCC 12) does not intercept: it
// then misses the lock, reports its release as an unlock of an unlocked mutex and every
// access the lock orders as a data race. Under that sanitizer the wait goes through a
// system-clock deadline (pthread_mutex_timedlock, which it sees); otherwise the steady
// clock keeps the wait independent of changes to the wall clock.
bool lockWithin(std::unique_lock<std::timed_mutex>& guard, std::chrono::microseconds timeout) {
#if defined(VERODOVE_THREAD_SANITIZER)
    return guard.try_lock_until(std::chrono::system_clock::now() + timeout);
#else
    return guard.try_lock_until(std::chrono::steady_clock::now() + timeout);
#endif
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

QXResult_enum DispatcherSubscribeNode(const std::shared_ptr<TreeNode>& node, Subscriber* subscriber,
                                      std::int32_t flag) {
    if (const EndpointPtr endpoint = node->endpoint()) {
        auto& state = dispatchState();
        const auto timeout = state.subscribeLockTimeout;
        std::unique_lock guard(state.treesLock, std::defer_lock);
        if (!lockWithin(guard, timeout)) {
            QX_LOG(logging::error) << "Can't get exclusive access to the tree within timeout "
                                   << formatTimeout(timeout) << ", canceling command execution.";
            return QX_ERROR_TIMEOUT;
        }
        if (flag == 1) {
            DispatcherEndpointAddSubscriber(endpoint, subscriber);
        } else {
            DispatcherEndpointRemoveSubscriber(endpoint, subscriber);
        }
    }
    for (std::size_t i = 0; i < node->childCount(); ++i) {
        const QXResult_enum result =
            DispatcherSubscribeNode(node->childAt(static_cast<unsigned>(i)), subscriber, flag);
        if (result != QX_SUCCESS) {
            return result;
        }
    }
    return QX_SUCCESS;
}

QXResult_enum DispatcherSubscribe(Subscriber* subscriber, const NodeSet& set, std::int32_t flag) {
    for (const auto& node : set) {
        const QXResult_enum result = DispatcherSubscribeNode(node, subscriber, flag);
        if (result != QX_SUCCESS) {
            return result;
        }
    }
    return QX_SUCCESS;
}

}  // namespace trlab
