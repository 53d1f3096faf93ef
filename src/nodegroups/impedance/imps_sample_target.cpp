#include "nodegroups/impedance/imps_sample_target.h"

#include <cstring>

#include "device/bringup/create_ep.h"
#include "device/state/shadow_word.h"
#include "device/state/value_reply.h"
#include "foundations/buffer_fifo.h"
#include "tree/dispatch_state.h"
#include "tree/value_record.h"

namespace trlab {
namespace {

static_assert(sizeof(ImpedanceSample) == kImpedanceSampleSize);

// Whether a result has reached the node yet: before the first, the zeroed value is no result
// and a get has nothing to answer with.
struct ImpSampleState : NodeCustomizationBase {
    bool delivered = false;
};

ImpSampleState* sampleState(const DeviceStateEPNode& node) {
    return dynamic_cast<ImpSampleState*>(node.customization.get());
}

}  // namespace

TargetNodeWrapperImpedanceKT5::TargetNodeWrapperImpedanceKT5(const DeviceStateEPNodePtr& sampleNode)
    : sampleNode_(sampleNode) {}

QXResult_enum TargetNodeWrapperImpedanceKT5::deliver() {
    const DeviceStateEPNodePtr node = sampleNode_.lock();
    if (!node || !node->stream || next_ >= samples.size()) {
        keptBack_ = false;  // nowhere to go: the next step starts afresh
        next_ = 0;
        return QX_SUCCESS;
    }
    QXResult_enum result = QX_SUCCESS;
    const std::size_t first = next_;
    for (; next_ < samples.size(); ++next_) {
        const ImpedanceSample& sample = samples[next_];
        unsigned char* block = nullptr;
        if (!node->stream->beginWrite(&block, kImpedanceSampleSize)) {
            result = QX_WARNING_OVERFLOW;
            break;
        }
        std::memcpy(block, &sample, kImpedanceSampleSize);
        if (node->bytes.size() >= kImpedanceSampleSize) {
            std::memcpy(node->bytes.data(), &sample, kImpedanceSampleSize);
        }
        node->stream->endWrite();
        if (ImpSampleState* state = sampleState(*node)) {
            state->delivered = true;
        }
    }
    if (next_ > first) {
        DispatcherWakeForStream();
    }
    keptBack_ = next_ < samples.size();
    if (!keptBack_) {
        next_ = 0;
    } else if (samples.size() - next_ > kKeptLimit) {
        samples.resize(next_ + kKeptLimit);
    }
    return result;
}

void TargetNodeWrapperImpedanceKT5::startStep() {
    if (!keptBack_) {
        samples.clear();
        next_ = 0;
        return;
    }
    if (next_ >= samples.size() - next_) {
        samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(next_));
        next_ = 0;
    }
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
