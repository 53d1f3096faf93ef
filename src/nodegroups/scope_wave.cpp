/*
 * Packs one delivered window of 16-bit scope samples into a single record of value header, the
 * node's wave header from its aux block, and samples. Space for the whole record is reserved
 * first, filled in place and committed last.
 */
#include "nodegroups/scope_wave.h"

#include <cstring>

#include "device/device_core.h"
#include "foundations/buffer_fifo.h"
#include "foundations/qx_fifo.h"
#include "nodegroups/scope_encodings.h"
#include "tree/value_record.h"

namespace trlab {

QXResult_enum ScopeWaveUpdateData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                  const std::uint8_t* data, std::uint32_t length) {
    if (node->aux.size() < kScopeWaveHeaderSize) {
        return QX_WARNING_NOT_HANDLED;
    }
    // An odd last byte is dropped: 9 bytes give 4 samples.
    const std::uint32_t count = length / 2;
    const std::uint32_t headerAt = kParamValueHeaderSize;
    const std::uint32_t samplesAt = headerAt + kScopeWaveHeaderSize;
    const std::shared_ptr<QXFifo> fifo = device.outputFifo;
    QXFifo::DataAccessor<QXFifo::WriterPolicy> block(fifo, samplesAt + 2 * count);
    if (!block.isValid()) {
        return QX_WARNING_OVERFLOW;
    }
    std::uint8_t* out = block.data();
    writeParamValueHeader(out, ParamValueHeader{0, 0xFFFF, static_cast<std::uint32_t>(node->epId),
                                                QX_VALUE_TYPE_SCOPE_WAVE,
                                                QX_REPLY_TO_SUBSCRIBERS});
    std::memcpy(out + headerAt, node->aux.data(), kScopeWaveHeaderSize);
    std::memcpy(out + samplesAt, data, 2 * std::size_t{count});
    // Has to follow the header copy, which would otherwise overwrite this wave's count with the
    // one held in aux.
    writeLE<std::uint32_t>(out + headerAt + kScopeHeaderCount, count);
    block.commit();
    return QX_SUCCESS;
}

}  // namespace trlab
