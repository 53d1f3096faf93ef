// The output target of a module's samples: the demodulator sample path delivers what the
// module queued into the target's stream node after each processSamples.
//
// Ownership: held by shared pointer from the module that delivers into it.
// Lifetime: as long as its module holds it.
// Thread-safety: none; used on the device's loop thread only.
#pragma once

#include "foundations/qx_result.h"

namespace trlab {

class TargetNodeWrapper {
  public:
    virtual ~TargetNodeWrapper() = default;
    // Copies the queued samples into the target node; QX_SUCCESS, or a non-zero code when
    // they were not delivered (QX_WARNING_OVERFLOW on a full stream buffer).
    virtual QXResult_enum deliver() { return QX_SUCCESS; }
};

}  // namespace trlab
