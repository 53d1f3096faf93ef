/*
 * Runs requests to the instrument one at a time through a mapped code/value/data register range.
 * Requests wait as records in a FIFO; the head record is written out, stays there while it is in
 * flight, and is consumed by its answer or its timeout. An answer arrives as register data for the
 * data range, whose map callback completes the request. A timeout is followed by a guard period in
 * which answers are dropped. The end of a request or guard period, a new request and the ready
 * flag all lead back to the same send step, which checks whether it may send.
 */
#include "device/state/device_command.h"

#include <cstring>
#include <string>

#include "device/device_core.h"
#include "device/device_log.h"
#include "device/state/device_state.h"
#include "tree/value_record.h"

namespace trlab {
namespace {

// A FIFO record is this header followed directly by the payload. The header holds process pointers
// and stays in the process: only its code and value words and the payload are written to the
// device.
constexpr std::uint32_t kHeaderSize = sizeof(DeviceCommand);
// Four 32-bit words. The channel record carries two such ranges, so its minimum is 32 bytes: code
// range at offset 0, data range at 16.
constexpr std::uint32_t kFeatureRangeSize = 16;

// The words in the order of the record. word1 is only passed on to the register map.
struct FeatureRangeWords {
    std::uint32_t base;
    std::uint32_t word1;
    std::uint32_t stride;
    std::uint32_t count;
};

FeatureRangeWords readRange(const std::uint8_t* p) {
    return {readLE<std::uint32_t>(p), readLE<std::uint32_t>(p + 4), readLE<std::uint32_t>(p + 8),
            readLE<std::uint32_t>(p + 12)};
}

// Maps one range of the channel's feature record in place of the row it had before.
QXResult_enum remapRange(DeviceState& state, int& row, const FeatureRangeWords& range,
                         const char name[8], FeatureItem** item) {
    // A row of -1 means nothing is mapped. It is reset before the insert, so that a failing insert
    // leaves no index of a removed row for the next initialization to remove again.
    if (row >= 0) {
        FeatureMapRemove(&state.featureMap, row);
        row = -1;
    }
    // The map takes count before stride and word1 last, unlike the order in the record.
    const QXResult_enum result = FeatureMapInsert(&state.featureMap, range.base, range.count,
                                                  range.stride, range.word1, name, item);
    if (result != QX_SUCCESS) {
        return result;
    }
    row = FeatureMapItemIndex(&state.featureMap, *item);
    return QX_SUCCESS;
}

// Copies the header out, so the FIFO bytes need no alignment for the struct. The length is not
// checked here: the caller must know that a whole header is present.
DeviceCommand readHeader(const std::uint8_t* p) {
    DeviceCommand header;
    std::memcpy(&header, p, sizeof(header));
    return header;
}

}  // namespace

// Can run again for a new record: the old rows are replaced through the indices kept in the
// channel. Requests already in the FIFO are not touched.
QXResult_enum initDeviceCommandChannel(impl::DeviceCore& device, DeviceStateNodeGroup* /*group*/,
                                       const std::shared_ptr<TreeNode>& /*root*/,
                                       std::uint16_t /*version*/, const char name[8],
                                       const std::uint8_t* payload, std::uint32_t payloadLength) {
    DeviceState& state = *device.deviceState;
    DeviceCommandChannel& cmd = state.Cmd;
    // The record must carry both ranges; a shorter one leaves the channel as it was.
    if (payload == nullptr || payloadLength < 2 * kFeatureRangeSize) {
        deviceLog(logging::error) << "Command channel record too short (" << payloadLength
                                  << " bytes).";
        return QX_ERROR_LENGTH;
    }
    // Cleared first and set again only when both ranges are mapped. After a failure in between,
    // the zero CodeAddress holds back sending and the zero DataCapacity refuses requests with a
    // payload, while requests without one can still queue.
    cmd.CodeAddress = 0;
    cmd.ValueAddress = 0;
    cmd.DataAddress = 0;
    cmd.DataCapacity = 0;

    // Asked for before an old row is removed, so a failure here leaves the old rows in the map.
    QXResult_enum result = FeatureMapReserve(&state.featureMap, 2);
    if (result != QX_SUCCESS) {
        return result;
    }
    FeatureItem* codeItem = nullptr;
    result = remapRange(state, cmd.CodeRow, readRange(payload), name, &codeItem);
    if (result != QX_SUCCESS) {
        return result;
    }
    FeatureItem* dataItem = nullptr;
    result =
        remapRange(state, cmd.DataRow, readRange(payload + kFeatureRangeSize), name, &dataItem);
    if (result != QX_SUCCESS) {
        return result;
    }
    // Only the data range gets a callback, so it is data arriving there, not at the code or value
    // word, that completes a request.
    dataItem->callback = &onDeviceCommandResponse;
    cmd.CodeAddress = codeItem->base;
    // The value word follows the code word: with a code base of 0x100 it is at 0x104. One stride
    // of the data range limits the payload.
    cmd.ValueAddress = codeItem->base + 4;
    cmd.DataAddress = dataItem->base;
    cmd.DataCapacity = dataItem->stride;
    return QX_SUCCESS;
}

// The payload is copied, so the caller's buffer may go after the call; `user` is kept as a pointer
// and must stay valid until a callback has run. A request refused for length or a full FIFO gets
// no callback. Success means queued, not necessarily sent.
QXResult_enum queueDeviceCommand(impl::DeviceCore& device, DeviceCommandComplete complete,
                                 DeviceCommandTimeout timeout, void* user, std::uint32_t code,
                                 std::uint32_t value, const void* payload,
                                 std::uint32_t payloadLength) {
    DeviceCommandChannel& cmd = device.deviceState->Cmd;
    // The payload must fit both the device's data range and a FIFO record. Subtracting from the
    // constant avoids a sum with payloadLength that could wrap for a huge length.
    if (payloadLength > cmd.DataCapacity || payloadLength > kDeviceCommandBytes - kHeaderSize) {
        return QX_ERROR_LENGTH;
    }
    {
        // The inner scope ends the writer's access before the send step opens the same FIFO for
        // reading.
        QXFifo::DataAccessor<QXFifo::WriterPolicy> block(cmd.Fifo.get(),
                                                         kHeaderSize + payloadLength);
        if (!block.isValid()) {
            return QX_WARNING_OVERFLOW;
        }
        DeviceCommand header{code, value, user, complete, timeout, payloadLength};
        std::uint8_t* p = block.data();
        std::memcpy(p, &header, kHeaderSize);
        // Requests without payload pass a null pointer, which memcpy must not be given.
        if (payloadLength > 0) {
            std::memcpy(p + kHeaderSize, payload, payloadLength);
        }
        block.commit();
    }
    return sendNextDeviceCommand(device);
}

// Safe to call at any moment: it sends nothing, and reports success, while a request is in flight,
// a guard period runs, the channel is not ready or not mapped, or the FIFO is empty.
QXResult_enum sendNextDeviceCommand(impl::DeviceCore& device) {
    DeviceCommandChannel& cmd = device.deviceState->Cmd;
    if (cmd.InFlight || cmd.Guarding || !cmd.Ready || cmd.CodeAddress == 0 ||
        cmd.Fifo->size() == 0) {
        return QX_SUCCESS;
    }
    QXFifo::DataAccessor<QXFifo::ReaderPolicy> block(cmd.Fifo.get(), 0);
    if (!block.isValid()) {
        return QX_WARNING_NOTHING_TO_TAKE;
    }
    if (block.length() < kHeaderSize) {
        return QX_ERROR_LENGTH;
    }
    const DeviceCommand header = readHeader(block.data());
    // The record must match its header exactly: a payloadLength of 12 needs kHeaderSize + 12 bytes
    // and gives three data words. The data goes out first, so that it is in place when the code
    // word starts the work.
    if (header.payloadLength != 0) {
        if (block.length() != kHeaderSize + header.payloadLength) {
            return QX_ERROR_LENGTH;
        }
        writeDeviceCommandWords(device, cmd.DataAddress, block.data() + kHeaderSize,
                                header.payloadLength);
    }
    writeDeviceCommandWords(device, cmd.ValueAddress, &header.value, 4);
    // The code word is always the last write of a request: it starts the device's work.
    writeDeviceCommandWords(device, cmd.CodeAddress, &header.code, 4);
    device.flush();
    // From here on the head record belongs to this request, and cmd.Timer is the handle by which
    // the answer cancels the timeout.
    cmd.InFlight = true;
    DeviceStateAddTimer(device, kDeviceCommandTimeout, &onDeviceCommandTimeout, &cmd.Timer);
    // The request stays at the head of the FIFO while it is in flight.
    return QX_SUCCESS;
}

// Splits the data into single-word writes and pads the last with zeros. Six bytes become a word at
// offset 0 and one at offset 4 with two data bytes and two zeros; the source is not read past its
// end.
QXResult_enum writeDeviceCommandWords(impl::DeviceCore& device, std::uint32_t address,
                                      const void* data, std::uint32_t length) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    for (std::uint32_t offset = 0; offset < length; offset += 4) {
        std::uint8_t word[4] = {0, 0, 0, 0};
        std::memcpy(word, bytes + offset, length - offset < 4 ? length - offset : 4);
        device.queueWriteBegin(address + offset, 4);
        device.queueWriteData(word, 4);
    }
    return QX_SUCCESS;
}

QXResult_enum onDeviceCommandResponse(impl::DeviceCore& device, FeatureItem* /*item*/,
                                      std::uint32_t /*address*/, std::uint32_t /*instance*/,
                                      const std::uint8_t* data, std::uint32_t length) {
    DeviceCommandChannel& cmd = device.deviceState->Cmd;
    // A dropped answer does not end the guard period; only its timer does.
    if (cmd.Guarding) {
        // The answer to the request that timed out: it must not complete the next one.
        deviceLogSummed(LogSummaryKind::DeviceAnswerDropped, device.serial)
            << "Dropped a late device command answer (" << length << " bytes).";
        return QX_SUCCESS;
    }
    // Data without a request has nobody to complete, so it serves only as an occasion to send what
    // waits.
    if (!cmd.InFlight) {
        return sendNextDeviceCommand(device);
    }
    {
        QXFifo::DataAccessor<QXFifo::ReaderPolicy> block(cmd.Fifo.get(), 0);
        if (!block.isValid()) {
            deviceLogSummed(LogSummaryKind::DeviceRequestFailed, device.serial,
                            "Underrun (size = " + std::to_string(cmd.Fifo->size()) + ").");
            return QX_WARNING_NOTHING_TO_TAKE;
        }
        // The header is known to be whole: the send step checked the record's length before it set
        // InFlight, and the head has not been consumed since.
        const DeviceCommand header = readHeader(block.data());
        if (header.complete != nullptr) {
            // An exception passes out here, before the request is consumed.
            header.complete(device, data, length, header.user);
        }
        // Removed only after the callback has returned: if that throws, the timeout stays armed
        // and can still end the request.
        DeviceStateRemoveTimer(device, cmd.Timer);
        cmd.Timer = nullptr;
        block.commit();
    }
    // Cleared after the callback, so a request queued from inside it is only appended. It is sent
    // from here, behind those already waiting.
    cmd.InFlight = false;
    return sendNextDeviceCommand(device);
}

void onDeviceCommandTimeout(impl::DeviceCore& device) {
    DeviceCommandChannel& cmd = device.deviceState->Cmd;
    // The timer is one-shot and already off the list.
    cmd.Timer = nullptr;
    if (cmd.InFlight) {
        QXFifo::DataAccessor<QXFifo::ReaderPolicy> block(cmd.Fifo.get(), 0);
        if (block.isValid()) {
            const DeviceCommand header = readHeader(block.data());
            // InFlight is still set, so a callback that queues its request again only appends it:
            // it goes behind the waiting ones and not before the guard period ends.
            if (header.timeout != nullptr) {
                header.timeout(device, header.user);
            }
            // The request is given up, not repeated. Left in the FIFO, it would be sent again
            // after the guard period.
            block.commit();
        }
        cmd.InFlight = false;
        // An answer carries nothing here that tells which request it belongs to, so sending pauses
        // while a late one may come. The guard uses the same timer field, free since the timeout
        // fired.
        cmd.Guarding = true;
        DeviceStateAddTimer(device, kDeviceCommandLateAnswerGuard, &onDeviceCommandGuardEnd,
                            &cmd.Timer);
        return;
    }
    sendNextDeviceCommand(device);
}

void onDeviceCommandGuardEnd(impl::DeviceCore& device) {
    DeviceCommandChannel& cmd = device.deviceState->Cmd;
    cmd.Timer = nullptr;
    cmd.Guarding = false;
    sendNextDeviceCommand(device);
}

// Clearing the flag only holds back further sends; a request in flight still gets its answer or
// timeout. Requests queued meanwhile wait, and setting the flag sends the first.
QXResult_enum setCommandReady(impl::DeviceCore& device, bool ready) {
    DeviceCommandChannel& cmd = device.deviceState->Cmd;
    if (ready) {
        deviceLog(logging::debug, "Setting DevState->Cmd.Ready to true.");
        cmd.Ready = true;
        sendNextDeviceCommand(device);
    } else {
        deviceLog(logging::debug, "Setting DevState->Cmd.Ready to false.");
        cmd.Ready = false;
    }
    return QX_SUCCESS;
}

// The index travels in the value word, so no payload is needed.
QXResult_enum GainRequest(impl::DeviceCore& device, std::uint32_t index,
                          DeviceCommandComplete complete, DeviceCommandTimeout timeout,
                          void* user) {
    return queueDeviceCommand(device, complete, timeout, user, DEVICE_COMMAND_GAIN, index, nullptr,
                              0);
}

// The value word selects the index and the payload carries the range, low byte first: 3 becomes 03
// 00 00 00.
QXResult_enum RangeUpdate(impl::DeviceCore& device, std::uint32_t index, std::uint32_t range,
                          DeviceCommandComplete complete, DeviceCommandTimeout timeout,
                          void* user) {
    std::uint8_t payload[4];
    writeLE<std::uint32_t>(payload, range);
    return queueDeviceCommand(device, complete, timeout, user, DEVICE_COMMAND_RANGE_UPDATE, index,
                              payload, sizeof(payload));
}

QXResult_enum GainRangeRequest(impl::DeviceCore& device, std::uint32_t index,
                               DeviceCommandComplete complete, DeviceCommandTimeout timeout,
                               void* user) {
    return queueDeviceCommand(device, complete, timeout, user, DEVICE_COMMAND_GAIN_RANGE, index,
                              nullptr, 0);
}

// The 16 digest bytes go out as four data words in their given order, so the data range must hold
// at least 16 bytes.
QXResult_enum BitstreamHashUpdate(impl::DeviceCore& device, const std::uint8_t digest[16],
                                  DeviceCommandComplete complete, DeviceCommandTimeout timeout,
                                  void* user) {
    return queueDeviceCommand(device, complete, timeout, user, DEVICE_COMMAND_BITSTREAM_HASH_UPDATE,
                              0, digest, 16);
}

QXResult_enum BitstreamHashRequest(impl::DeviceCore& device, DeviceCommandComplete complete,
                                   DeviceCommandTimeout timeout, void* user) {
    return queueDeviceCommand(device, complete, timeout, user,
                              DEVICE_COMMAND_BITSTREAM_HASH_REQUEST, 0, nullptr, 0);
}

QXResult_enum DebugStatusRequest(impl::DeviceCore& device, DeviceCommandComplete complete,
                                 DeviceCommandTimeout timeout, void* user) {
    return queueDeviceCommand(device, complete, timeout, user, DEVICE_COMMAND_DEBUG_STATUS, 0,
                              nullptr, 0);
}

// All three arguments travel in the payload, at offsets 0, 4 and 8; the value word of the request
// is 0 and is not `value`.
QXResult_enum XportWriteRequest(impl::DeviceCore& device, std::uint32_t a, std::uint32_t b,
                                std::uint32_t value, DeviceCommandComplete complete,
                                DeviceCommandTimeout timeout, void* user) {
    std::uint8_t payload[12];
    writeLE<std::uint32_t>(payload, a);
    writeLE<std::uint32_t>(payload + 4, b);
    writeLE<std::uint32_t>(payload + 8, value);
    return queueDeviceCommand(device, complete, timeout, user, DEVICE_COMMAND_XPORT_WRITE, 0,
                              payload, sizeof(payload));
}

// Same layout as the write without its third word. What the device answers reaches the caller only
// through `complete`.
QXResult_enum XportReadRequest(impl::DeviceCore& device, std::uint32_t a, std::uint32_t b,
                               DeviceCommandComplete complete, DeviceCommandTimeout timeout,
                               void* user) {
    std::uint8_t payload[8];
    writeLE<std::uint32_t>(payload, a);
    writeLE<std::uint32_t>(payload + 4, b);
    return queueDeviceCommand(device, complete, timeout, user, DEVICE_COMMAND_XPORT_READ, 0,
                              payload, sizeof(payload));
}

QXResult_enum TAmpUpdateRequest(impl::DeviceCore& device, DeviceCommandComplete complete,
                                DeviceCommandTimeout timeout, void* user) {
    return queueDeviceCommand(device, complete, timeout, user, DEVICE_COMMAND_TAMP_UPDATE, 0,
                              nullptr, 0);
}

// The port goes in the value word, without payload.
QXResult_enum XportConnectRequest(impl::DeviceCore& device, std::uint32_t port,
                                  DeviceCommandComplete complete, DeviceCommandTimeout timeout,
                                  void* user) {
    return queueDeviceCommand(device, complete, timeout, user, DEVICE_COMMAND_XPORT_CONNECT, port,
                              nullptr, 0);
}

}  // namespace trlab
