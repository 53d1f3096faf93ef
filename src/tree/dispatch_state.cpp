#include "tree/dispatch_state.h"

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

void DispatcherInit() {
    auto& s = dispatchState();
    {
        std::lock_guard guard(s.subscriberListLock);
        s.subscriberList.clear();
    }
    std::unique_lock commandGuard(s.commandLock);
    s.treeRoot->setNumber(0);
}

void DispatcherDestroy() {}

}  // namespace trlab
