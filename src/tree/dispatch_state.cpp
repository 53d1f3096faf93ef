#include "tree/dispatch_state.h"

#include <algorithm>

#include "tree/dispatch_node_defs.h"

namespace trlab {

DispatchState& dispatchState() {
    static DispatchState* state = [] {
        // Never destroyed: worker threads may still touch it while the process exits.
        auto* s = new DispatchState;
        s->treeRoot = makeTreeNode<NodeDefs::Root>();
        return s;
    }();
    return *state;
}

bool DispatcherIsLocked() {
    const auto& s = dispatchState();
    return s.dispatcherLockCounter.load() != s.dispatcherUnlockCounter.load();
}

void DispatcherWake() noexcept {
    dispatchState().dispatcherDoorbell->ring();
}

void DispatcherWakeForStream() noexcept {
    auto& state = dispatchState();
    // Pairs with the fence of the dispatcher's last look at the stream buffers: either that
    // look sees the data committed before this, or this sees the flag cleared and rings.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (!state.dispatcherStreamTimed.load(std::memory_order_relaxed)) {
        state.dispatcherDoorbell->ring();
    }
}

Subscriber* DispatcherListedSubscriber(std::uint16_t id) {
    const auto& byId = dispatchState().subscriberById;
    const auto it = byId.find(id);
    return it == byId.end() ? nullptr : it->second.front();
}

void DispatcherListSubscriber(Subscriber* subscriber) {
    auto& s = dispatchState();
    s.subscriberList.push_back(subscriber);
    s.subscriberById[subscriber->id].push_back(subscriber);
}

void DispatcherUnlistSubscriber(Subscriber* subscriber) {
    auto& s = dispatchState();
    // Only addresses are compared: a record taken off need not be alive.
    const auto listed = std::find(s.subscriberList.begin(), s.subscriberList.end(), subscriber);
    if (listed == s.subscriberList.end()) {
        return;
    }
    s.subscriberList.erase(listed);
    for (auto it = s.subscriberById.begin(); it != s.subscriberById.end(); ++it) {
        auto& sharing = it->second;
        const auto found = std::find(sharing.begin(), sharing.end(), subscriber);
        if (found != sharing.end()) {
            sharing.erase(found);
            if (sharing.empty()) {
                s.subscriberById.erase(it);
            }
            return;
        }
    }
}

void DispatcherInit() {
    auto& s = dispatchState();
    {
        std::lock_guard guard(s.subscriberListLock);
        s.subscriberList.clear();
        s.subscriberById.clear();
    }
    std::unique_lock commandGuard(s.commandLock);
    s.treeRoot->setNumber(0);
}

void DispatcherDestroy() {}

}  // namespace trlab
