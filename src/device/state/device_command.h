// The device command channel: requests to the device's own processor. The server writes an
// optional payload into the device's data aperture, then the value word and last the code
// word; the device answers with one data packet at the data aperture. One request is in
// flight at a time; further ones wait in the command FIFO (128 requests, 128 KiB); a request
// without answer within 5 s is given up. Nothing is sent before the device's processor is
// ready (setCommandReady) and the channel's feature record has set the addresses.
//
// Answers carry nothing that names their request, so the channel matches them by time: after
// a time-out it sends nothing for a guard period, and a packet that arrives in that window
// is taken for the late answer of the request it gave up and dropped (logged), so that it
// cannot complete the next request. An answer later than time-out + guard still completes
// whatever request is then in flight.
//
// Thread-safety: everything runs on the device's loop thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "device/state/feature_map.h"
#include "foundations/qx_result.h"

namespace trlab {

class TreeNode;
struct DeviceStateNodeGroup;

namespace impl {
class DeviceCore;
}

// Called with the answer packet; the data is valid only during the call.
using DeviceCommandComplete = void (*)(impl::DeviceCore& device, const std::uint8_t* data,
                                       std::uint32_t length, void* user);
// Called when no answer came in time.
using DeviceCommandTimeout = void (*)(impl::DeviceCore& device, void* user);

inline constexpr std::chrono::seconds kDeviceCommandTimeout{5};
// How long after a time-out the channel waits for a late answer before the next request.
inline constexpr std::chrono::seconds kDeviceCommandLateAnswerGuard{1};

// Request codes.
enum DeviceCommandCode : std::uint32_t {
    DEVICE_COMMAND_GAIN = 13,
    DEVICE_COMMAND_RANGE_UPDATE = 14,
    DEVICE_COMMAND_GAIN_RANGE = 16,
    DEVICE_COMMAND_BITSTREAM_HASH_UPDATE = 17,
    DEVICE_COMMAND_BITSTREAM_HASH_REQUEST = 18,
    DEVICE_COMMAND_DEBUG_STATUS = 19,
    DEVICE_COMMAND_XPORT_WRITE = 21,
    DEVICE_COMMAND_XPORT_READ = 22,
    DEVICE_COMMAND_TAMP_UPDATE = 23,
    DEVICE_COMMAND_XPORT_CONNECT = 24,
};

// One queued request as it stands in the command FIFO, followed by its payload.
struct DeviceCommand {
    std::uint32_t code;
    std::uint32_t value;
    void* user;
    DeviceCommandComplete complete;
    DeviceCommandTimeout timeout;
    std::uint32_t payloadLength;
};

// Init callback of the channel's feature record: maps the command-word range and the data
// aperture (two 16-byte register ranges in the payload) and sets the addresses. 0x8010
// for a payload shorter than two ranges.
// The group (null) and root (empty) of the init function kind are not used.
QXResult_enum initDeviceCommandChannel(impl::DeviceCore& device, DeviceStateNodeGroup* group,
                                       const std::shared_ptr<TreeNode>& root, std::uint16_t version,
                                       const char name[8], const std::uint8_t* payload,
                                       std::uint32_t payloadLength);
// Queues one request and tries to send. 0x8010 for a payload beyond the data aperture,
// 0x4002 when the FIFO is full; otherwise what the send attempt returns.
QXResult_enum queueDeviceCommand(impl::DeviceCore& device, DeviceCommandComplete complete,
                                 DeviceCommandTimeout timeout, void* user, std::uint32_t code,
                                 std::uint32_t value, const void* payload,
                                 std::uint32_t payloadLength);
// Sends the oldest request when the channel is idle and ready.
QXResult_enum sendNextDeviceCommand(impl::DeviceCore& device);
// Consecutive 4-byte register writes at address, address + 4, ...
QXResult_enum writeDeviceCommandWords(impl::DeviceCore& device, std::uint32_t address,
                                      const void* data, std::uint32_t length);
// Item callback of the data aperture: completes the request in flight; during the guard
// after a time-out it drops the packet instead.
QXResult_enum onDeviceCommandResponse(impl::DeviceCore& device, FeatureItem* item,
                                      std::uint32_t address, std::uint32_t instance,
                                      const std::uint8_t* data, std::uint32_t length);
// Timer callback: gives up the request in flight and starts the late-answer guard.
void onDeviceCommandTimeout(impl::DeviceCore& device);
// Timer callback: the guard after a time-out is over; sends the next request.
void onDeviceCommandGuardEnd(impl::DeviceCore& device);
// The device's processor accepts requests (true) or not (false). Always 0.
QXResult_enum setCommandReady(impl::DeviceCore& device, bool ready);

// The request functions, one per code.
QXResult_enum GainRequest(impl::DeviceCore& device, std::uint32_t index,
                          DeviceCommandComplete complete, DeviceCommandTimeout timeout, void* user);
QXResult_enum RangeUpdate(impl::DeviceCore& device, std::uint32_t index, std::uint32_t range,
                          DeviceCommandComplete complete, DeviceCommandTimeout timeout, void* user);
QXResult_enum GainRangeRequest(impl::DeviceCore& device, std::uint32_t index,
                               DeviceCommandComplete complete, DeviceCommandTimeout timeout,
                               void* user);
QXResult_enum BitstreamHashUpdate(impl::DeviceCore& device, const std::uint8_t digest[16],
                                  DeviceCommandComplete complete, DeviceCommandTimeout timeout,
                                  void* user);
QXResult_enum BitstreamHashRequest(impl::DeviceCore& device, DeviceCommandComplete complete,
                                   DeviceCommandTimeout timeout, void* user);
QXResult_enum DebugStatusRequest(impl::DeviceCore& device, DeviceCommandComplete complete,
                                 DeviceCommandTimeout timeout, void* user);
QXResult_enum XportWriteRequest(impl::DeviceCore& device, std::uint32_t a, std::uint32_t b,
                                std::uint32_t value, DeviceCommandComplete complete,
                                DeviceCommandTimeout timeout, void* user);
QXResult_enum XportReadRequest(impl::DeviceCore& device, std::uint32_t a, std::uint32_t b,
                               DeviceCommandComplete complete, DeviceCommandTimeout timeout,
                               void* user);
QXResult_enum TAmpUpdateRequest(impl::DeviceCore& device, DeviceCommandComplete complete,
                                DeviceCommandTimeout timeout, void* user);
QXResult_enum XportConnectRequest(impl::DeviceCore& device, std::uint32_t port,
                                  DeviceCommandComplete complete, DeviceCommandTimeout timeout,
                                  void* user);

}  // namespace trlab
