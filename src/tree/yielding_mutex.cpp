#include "tree/yielding_mutex.h"

namespace trlab {

void YieldingMutex::lockForPass() {
    for (int seen = waiting_.load(); seen != 0; seen = waiting_.load()) {
        waiting_.wait(seen);
    }
    mutex_.lock();
}

}  // namespace trlab
