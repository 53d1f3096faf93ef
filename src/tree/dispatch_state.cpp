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
