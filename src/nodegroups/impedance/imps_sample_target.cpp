#include "nodegroups/impedance/imps_sample_target.h"

#include <algorithm>
#include <cstring>
#include <sstream>

#include "device/bringup/create_ep.h"
#include "device/state/shadow_word.h"
#include "device/state/value_reply.h"
#include "foundations/buffer_fifo.h"
#include "foundations/log_summary.h"
#include "tree/dispatch_state.h"
#include "tree/value_record.h"

namespace trlab {
namespace {

static_assert(sizeof(ImpedanceSample) == kImpedanceSampleSize);

// The kept-back ring's smallest size.
constexpr std::size_t kKeptLeast = 1024;

// Whether a result has reached the node yet: before the first, the zeroed value is no result
// and a get has nothing to answer with.
struct ImpSampleState : NodeCustomizationBase {
    bool delivered = false;
};

ImpSampleState* sampleState(const DeviceStateEPNode& node) {
    return dynamic_cast<ImpSampleState*>(node.customization.get());
}

}  // namespace

TargetNodeWrapperImpedanceKT5::TargetNodeWrapperImpedanceKT5(const DeviceStateEPNodePtr& sampleNode,
                                                             std::uint32_t serial,
                                                             std::uint32_t channel,
                                                             std::size_t keptLimit)
    : sampleNode_(sampleNode), serial_(serial), channel_(channel), keptLimit_(keptLimit) {}

bool TargetNodeWrapperImpedanceKT5::keep(const ImpedanceSample& sample) {
    if (keptSize_ == keptCapacity_) {
        if (keptCapacity_ >= keptLimit_) {
            return false;
        }
        // Not zeroed: a page is taken from the system only once a record lies in it.
        const std::size_t capacity = std::min(keptLimit_, std::max(kKeptLeast, 2 * keptCapacity_));
        auto ring = std::make_unique_for_overwrite<ImpedanceSample[]>(capacity);
        for (std::size_t i = 0; i < keptSize_; ++i) {
            ring[i] = kept_[(keptHead_ + i) % keptCapacity_];
        }
        kept_ = std::move(ring);
        keptCapacity_ = capacity;
        keptHead_ = 0;
    }
    std::size_t at = keptHead_ + keptSize_;
    if (at >= keptCapacity_) {
        at -= keptCapacity_;
    }
    kept_[at] = sample;
    ++keptSize_;
    return true;
}

QXResult_enum TargetNodeWrapperImpedanceKT5::deliver() {
    const DeviceStateEPNodePtr node = sampleNode_.lock();
    if (!node || !node->stream) {
        keptSize_ = 0;  // nowhere to go: the next step starts afresh
        return QX_SUCCESS;
    }
    ImpSampleState* state = sampleState(*node);
    std::size_t sent = 0;
    const auto write = [&](const ImpedanceSample& sample) {
        unsigned char* block = nullptr;
        if (!node->stream->beginWrite(&block, kImpedanceSampleSize)) {
            return false;
        }
        std::memcpy(block, &sample, kImpedanceSampleSize);
        if (node->bytes.size() >= kImpedanceSampleSize) {
            std::memcpy(node->bytes.data(), &sample, kImpedanceSampleSize);
        }
        node->stream->endWrite();
        ++sent;
        return true;
    };
    // The kept-back results first, then the step's own, in order.
    bool full = false;
    while (keptSize_ > 0) {
        if (!write(kept_[keptHead_])) {
            full = true;
            break;
        }
        if (++keptHead_ == keptCapacity_) {
            keptHead_ = 0;
        }
        --keptSize_;
    }
    std::size_t next = 0;
    for (; !full && next < samples.size(); ++next) {
        full = !write(samples[next]);
        if (full) {
            break;
        }
    }
    // What had no room waits for the next delivery, up to the limit; beyond it the newest go.
    std::size_t dropped = 0;
    for (; next < samples.size(); ++next) {
        if (!keep(samples[next])) {
            dropped = samples.size() - next;
            break;
        }
    }
    if (sent > 0) {
        if (state != nullptr) {
            state->delivered = true;
        }
        DispatcherWakeForStream();
    }
    if (dropped > 0) {
        dropped_ += dropped;
        std::ostringstream text;
        text << "DEV" << serial_ << ": IMPS/" << channel_ << "/SAMPLE dropped " << dropped
             << " results that found its stream buffer full with " << keptSize_
             << " kept back already.";
        ProcessLogSummary().note(LogSummaryKind::ImpedanceResultsDropped,
                                 static_cast<int>(serial_ & 0x7FFFFFFFu), dropped, text.str());
    }
    return full ? QX_WARNING_OVERFLOW : QX_SUCCESS;
}

QXResult_enum ImpSampleReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                std::uint16_t tagA, std::uint16_t tagB) {
    const ImpSampleState* state = sampleState(*node);
    if (state == nullptr || node->bytes.size() < kImpedanceSampleSize) {
        return QX_WARNING_NOT_HANDLED;
    }
    if (!state->delivered) {
        // Before the first result there is nothing to answer with: expected, not a fault.
        return QX_WARNING_NOTHING_TO_TAKE;
    }
    return ReturnParamValueImpedanceSample(device.outputFifo, tagA, tagB, epIdOf(node),
                                           QX_REPLY_TO_REQUESTER, node->bytes.data());
}

void ImpSampleAttachStream(impl::DeviceCore& device, const DeviceStateEPNodePtr& node) {
    node->customization = std::make_shared<ImpSampleState>();
    node->readData = ImpSampleReadData;
    std::fill(node->bytes.begin(), node->bytes.end(), std::uint8_t{0});
    DeviceStateEPNodeBuffer(device, node, QX_VALUE_TYPE_IMPEDANCE_SAMPLE);
}

}  // namespace trlab
