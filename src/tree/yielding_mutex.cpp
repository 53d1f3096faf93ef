#include "tree/yielding_mutex.h"

namespace trlab {

void YieldingMutex::lockForPass() {
    const int waiters = waiting_.load();
    if (waiters > 0) {
        // Served counts on; the difference stays right across its wrap.
        const std::uint32_t until = served_.load() + static_cast<std::uint32_t>(waiters);
        for (std::uint32_t seen = served_.load();
             waiting_.load() != 0 && static_cast<std::int32_t>(seen - until) < 0;
             seen = served_.load()) {
            served_.wait(seen);
        }
    }
    mutex_.lock();
}

}  // namespace trlab
