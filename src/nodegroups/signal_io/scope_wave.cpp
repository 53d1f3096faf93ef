#include "nodegroups/signal_io/scope_wave.h"

#include "device/device_core.h"
#include "device/state/value_reply.h"
#include "foundations/buffer_fifo.h"
#include "nodegroups/signal_io/scope_encodings.h"

namespace trlab {

QXResult_enum ScopeWaveUpdateData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                  const std::uint8_t* data, std::uint32_t length) {
    static_assert(kScopeWaveHeadSize == kScopeWaveHeaderSize);
    if (node->aux.size() < kScopeWaveHeaderSize) {
        return QX_WARNING_NOT_HANDLED;
    }
    // The wave goes out whole or not at all; an odd last byte is no sample.
    return ReturnParamValueScopeWave(device.outputFifo, static_cast<std::uint32_t>(node->epId),
                                     node->aux.data(), data, length / 2);
}

}  // namespace trlab
