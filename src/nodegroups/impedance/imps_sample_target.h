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

#include <cstddef>
#include <cstdint>
#include <memory>

#include "device/device_core.h"
#include "device/state/ep_node.h"
#include "foundations/qx_result.h"
#include "modules/impedance/server_module_impedance.h"

namespace trlab {

class TargetNodeWrapperImpedanceKT5 : public TargetNodeWrapperImpedance {
  public:
    // 2^18 results (20 MiB): 0.14 s at the instrument's full rate.
    static constexpr std::size_t kKeptLimit = std::size_t{1} << 18;

    // `serial` and `channel` name the channel in the log; `keptLimit` bounds the kept-back
    // results (tests take a small one).
    TargetNodeWrapperImpedanceKT5(const DeviceStateEPNodePtr& sampleNode, std::uint32_t serial = 0,
                                  std::uint32_t channel = 0, std::size_t keptLimit = kKeptLimit);

    // 0 when every result, those kept back first, was delivered (or there was nothing to
    // deliver, or the endpoint is gone or has no stream buffer: then the kept-back ones are
    // forgotten); 0x4002 when the buffer ran out of room: that result and the later ones are
    // kept back for the next delivery (a status block releases 0.1 s of results at once, more
    // than the dispatcher may have taken by then), up to keptLimit; beyond it the newest are
    // dropped, counted and summed in the log (LogSummaryKind::ImpedanceResultsDropped).
    QXResult_enum deliver() override;

    // The results dropped so far; those kept back now; the room they have (their memory, at
    // most keptLimit records, kept once taken).
    std::uint64_t dropped() const { return dropped_; }
    std::size_t kept() const { return keptSize_; }
    std::size_t keptCapacity() const { return keptCapacity_; }

  private:
    // Appends to the kept-back results; false when keptLimit of them wait already.
    bool keep(const ImpedanceSample& sample);

    std::weak_ptr<DeviceStateEPNode> sampleNode_;
    std::uint32_t serial_;
    std::uint32_t channel_;
    std::size_t keptLimit_;
    // The kept-back results, oldest first, in a ring that grows up to keptLimit_.
    std::unique_ptr<ImpedanceSample[]> kept_;
    std::size_t keptCapacity_ = 0;
    std::size_t keptHead_ = 0;
    std::size_t keptSize_ = 0;
    std::uint64_t dropped_ = 0;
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
