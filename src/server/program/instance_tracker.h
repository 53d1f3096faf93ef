// The single-instance guard of the server program: one server per user runtime folder.
// See platform/instance_guard.h for where the lock lives and why it cannot go stale.
//
// Ownership: held by the entry thread from the version line until the wait loop ends.
// Thread-safety: used by the entry thread only.
#pragma once

#include <memory>

#include "platform/instance_guard.h"

namespace trlab {

class QXInstanceTracker {
  public:
    // Throws QXException "Unable to create mutex." when the guard cannot be set up.
    QXInstanceTracker();
    // True when no other server held the guard.
    bool first() const { return guard_->first(); }

  private:
    std::unique_ptr<InstanceGuard> guard_;
};

}  // namespace trlab
