// Where an impedance module's results go: the IMPS/n/SAMPLE endpoint of its instance. After
// each processing step of the module, deliver() copies the queued 80-byte results, in order,
// into the endpoint's stream buffer (value type 68) and keeps the last one as the node's
// value, which a client's get answers.
//
// Ownership: held by shared pointer from the instance's module (its output target); holds the
//   SAMPLE endpoint node only weakly, so a removed endpoint is never kept alive.
// Lifetime: as long as the module holds it; delivers nothing once the endpoint has gone.
// Thread-safety: none; deliver and the get callback run on the device's loop thread (the
//   dispatcher thread only reads the stream buffer, which separates its two ends).
#pragma once

#include <cstdint>
#include <memory>

#include "device/device_core.h"
#include "device/state/ep_node.h"
#include "foundations/qx_result.h"
#include "modules/impedance/server_module_impedance.h"

namespace trlab {

class TargetNodeWrapperImpedanceKT5 : public TargetNodeWrapperImpedance {
  public:
    explicit TargetNodeWrapperImpedanceKT5(const DeviceStateEPNodePtr& sampleNode);

    // 0 when every queued result was delivered (or there was nothing to deliver, or the
    // endpoint is gone or has no stream buffer); 0x4002 when the buffer ran out of room: that
    // result and the later ones wait in the queue for the next delivery (a status block
    // releases 0.1 s of results at once, more than the dispatcher may have taken by then).
    QXResult_enum deliver() override;
    // Empties the queue, but for results a full buffer kept back, which stay ahead of the
    // step's own. At most kKeptLimit are kept back: a delivery drops the newest beyond.
    void startStep() override;

    // 2^18 results (20 MiB): 0.14 s at the instrument's full rate.
    static constexpr std::size_t kKeptLimit = std::size_t{1} << 18;

  private:
    std::weak_ptr<DeviceStateEPNode> sampleNode_;
    // Results before next_ were delivered; the rest were kept back while keptBack_. The queue
    // is moved down only once as many were delivered as wait, so a buffer that stays full
    // costs no copy of the whole queue per step.
    std::size_t next_ = 0;
    bool keptBack_ = false;
};

// Get callback of IMPS/n/SAMPLE: the last delivered result (value type 68) to the requester;
// 0x4003 before the first one (there is no result to answer with yet), 0x4002 when the
// reply FIFO is full.
QXResult_enum ImpSampleReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                std::uint16_t tagA, std::uint16_t tagB);

// Makes a SAMPLE endpoint a zeroed stream endpoint of impedance results with the get above.
// The caller holds the tree lock.
void ImpSampleAttachStream(impl::DeviceCore& device, const DeviceStateEPNodePtr& node);

}  // namespace trlab
