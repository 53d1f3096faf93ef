// The device poll, run once per pass of the device loop: it drives the download of the
// device's feature list, sends the register writes and read requests marked since the last
// pass, repeats the accessory-amplifier status request, writes the PID update register,
// steps the LED animation and makes the deferred second write of two signal-input nodes.
// Also the accounting of initial reads that decides when a new device is announced, the
// statistics entry and the accessory-amplifier status completion.
//
// The feature-list download's states are FeatureListState (device_state.h).
//
// Thread-safety: everything runs on the device's loop thread; times come from the device
//   object's clock (DeviceCore::now).
#pragma once

#include <chrono>
#include <cstdint>

#include "foundations/qx_result.h"

namespace trlab {

namespace impl {
class DeviceCore;
}

inline constexpr std::uint32_t kFeatureListAddress = 0x08020000;
inline constexpr std::uint32_t kFeatureListHeaderLength = 12;
inline constexpr const char* kFeatureListTag = "FEATURE ";
// The device loop reads each block into a buffer of this size; a feature list that would not
// fit in it can never be delivered whole.
inline constexpr std::uint32_t kDeviceReadBufferSize = 0x80000;

inline constexpr std::chrono::milliseconds kFeatureListRetryInterval{400};
inline constexpr std::chrono::milliseconds kLedToggleInterval{100};
inline constexpr std::uint32_t kLedToggleCount = 19;
inline constexpr std::chrono::milliseconds kDeferredWriteDelay{200};

// Index of DeviceStateSetStats and the STATS node it feeds.
enum StatsValue : int {
    STATS_BYTES_SENT = 0,
    STATS_BYTES_RECEIVED = 1,
    STATS_MEAN_MSG_COUNT = 2,
    STATS_MEAN_POLL_COUNT = 3,
    STATS_V1V2 = 4,
    STATS_V1V8 = 5,
    STATS_V2V5 = 6,
    STATS_V3V3 = 7,
    STATS_V5V0 = 8,
    STATS_TEMP = 9,
};

// One pass of the poll; it also ends the wait for initial reads that went unanswered for
// kReadAnswerLimit (bringup_hold.h). A send callback that fails is logged and its node's flags are
// dropped so that the other nodes still go out; its result is returned after the pass.
QXResult_enum DeviceStatePoll(impl::DeviceCore& device);

// Arms the feature-list download (tag, aperture, header length; signal values and index
// map reset). Always 0.
QXResult_enum DeviceStateRequestFeatureList(impl::DeviceCore& device);

// The header step, run by the register-update dispatch for a block at the aperture while
// the download waits for the header: checks the magic, maps the whole list as the item
// "FEATURES" (callback: DeviceCore::onFeatureListData) and requests it. 0x8010 for a block
// shorter than the header or a list that cannot fit the read buffer.
QXResult_enum DeviceStateFeatureListHeader(impl::DeviceCore& device, const std::uint8_t* data,
                                           std::uint32_t length);

// Read batches: the device is announced (added the first time, changed later) when the
// last open batch closes.
void DeviceStateBeginReadBatch(impl::DeviceCore& device);
void DeviceStateEndReadBatch(impl::DeviceCore& device);
// Marks a node for its initial read; the first outstanding read opens a batch.
void DeviceStateRequestRead(impl::DeviceCore& device, int epId);
// The read of a node was answered; the last outstanding read ends the bring-up hold (its
// hooks run, its held writes are released) and closes the batch.
void DeviceStateReadDone(impl::DeviceCore& device, int epId);
// DeviceStateReadDone in two steps, for the register-update dispatch, which feeds the answer to
// its node between them: the node's read marks are cleared (true when it was the last
// outstanding read), then the last read's completion.
bool DeviceStateReadAnswered(impl::DeviceCore& device, int epId);
void DeviceStateReadsComplete(impl::DeviceCore& device);

// LED animation: the registers show 1, then 0 and 1 alternately for 19 toggles at least
// 100 ms apart, then 0.
QXResult_enum DeviceStateAddLEDRegister(impl::DeviceCore& device, std::uint32_t address);
void DeviceStateStartLEDAnimation(impl::DeviceCore& device);
void DeviceStateStopLEDAnimation(impl::DeviceCore& device);

// Arms the deferred second write of the signal-input nodes (after an FPGA upload).
void DeviceStateArmDeferredWrite(impl::DeviceCore& device);

// Feeds a STATS node (index 0..9; others do nothing). A full output FIFO (0x4002) skips
// the value, which the next interval publishes again; any other failing update throws
// QXDeviceException "Can't get stats, error <result>".
void DeviceStateSetStats(impl::DeviceCore& device, int index, double value);

// Completion and time-out of the accessory-amplifier status request: the poll asks again
// while an amplifier reports a non-zero state, or after a time-out.
void TAmpUpdateComplete(impl::DeviceCore& device, const std::uint8_t* data, std::uint32_t length,
                        void* user);
void TAmpUpdateTimeout(impl::DeviceCore& device, void* user);

}  // namespace trlab
