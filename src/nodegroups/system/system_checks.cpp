/*
 * Queues two commands and judges their answers later, in callbacks. The result of
 * startConnectChecks therefore covers the queueing alone; a bad answer surfaces as an exception
 * thrown from a callback. The debug status is for the log, while the digest decides whether the
 * worker may go on: a wrong, malformed or absent digest answer ends in needBitstreamReprogram,
 * which marks the device object and throws.
 */
#include "nodegroups/system/system_checks.h"

#include <cstring>
#include <string>

#include "device/device_log.h"
#include "device/state/device_command.h"
#include "foundations/qx_exception.h"
#include "tree/value_record.h"
#include "usb/embedded_blob.h"

namespace trlab {
namespace {

// Names of the debug-status flag bits; empty entries are not reported.
constexpr const char* kDebugStatusBitNames[32] = {
    "read calibration data",
    "read pll calibration data",
    "read calib v1.2 data",
    "read gain corrections data (hw < 1.2)",
    "read gain-range-table data (hw >= 1.2)",
    "init interrupts",
    "init spi",
    "init command memory",
    "init interrupts system",
    "init flash",
    "init command handler",
    "",
    "",
    "",
    "",
    "",
    "valid gain corrections (hw < 1.2)",
    "valid gain-range-table (hw >= 1.2)",
    "valid calib v1.2 (hw >= 1.2)",
    "set dac calib channel 1",
    "set dac calib channel 2",
    "communication pointers failed",
    "initialized communication pointers",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "default gain range set 1",
    "default gain range set 2",
};
// Length of the longest name above, "read gain-range-table data (hw >= 1.2)". A longer name would
// be cut by the resize in DebugStatusRequestComplete.
constexpr std::size_t kDebugStatusNameWidth = 38;

// Folds a missing and an invalid blob into nullptr, so callers need one test before using the
// digest.
const EmbeddedBlob* validBitstream() {
    const EmbeddedBlob* blob = findEmbeddedBlob("bitstream");
    return blob != nullptr && blob->valid() ? blob : nullptr;
}

// Storing the digest is best effort: neither its answer nor its timeout stops the worker.
void ignoreAnswer(impl::DeviceCore&, const std::uint8_t*, std::uint32_t, void*) {}
void ignoreTimeout(impl::DeviceCore&, void*) {}

}  // namespace

QXResult_enum startConnectChecks(impl::DeviceCore& device) {
    QXResult_enum result =
        DebugStatusRequest(device, DebugStatusRequestComplete, DebugStatusRequestTimeout, nullptr);
    if (result != QX_SUCCESS) {
        return result;
    }
    if (!device.programmed) {
        return BitstreamHashRequest(device, BitstreamHashRequestComplete,
                                    BitstreamHashRequestTimeout, nullptr);
    }
    const EmbeddedBlob* blob = validBitstream();
    // Without a valid embedded image there is no digest to store, which does not count as a
    // failure.
    if (blob == nullptr) {
        return QX_SUCCESS;
    }
    deviceLog(logging::debug, "storing bitstream hash");
    return BitstreamHashUpdate(device, blob->digest().data(), ignoreAnswer, ignoreTimeout, nullptr);
}

void DebugStatusRequestComplete(impl::DeviceCore& /*device*/, const std::uint8_t* data,
                                std::uint32_t length, void* /*user*/) {
    if (length != 8 || data == nullptr) {
        // Four bytes are just enough to read one word, so its value is logged before the throw.
        if (length == 4 && data != nullptr) {
            deviceLog(logging::error)
                << "Illegal length of debug status packet detected! Length = " << length
                << ", Data " << readLE<std::uint32_t>(data) << '.';
        } else {
            deviceLog(logging::error)
                << "Illegal length of debug status packet detected! Length = " << length << '.';
        }
        QX_THROW(QXDeviceException("Illegal length of debug status packet."));
    }
    // Two little-endian words: the revision in bytes 0 to 3, the flags in bytes 4 to 7.
    const std::uint32_t revision = readLE<std::uint32_t>(data);
    const std::uint32_t flags = readLE<std::uint32_t>(data + 4);
    const std::string rule(44, '=');
    deviceLog(logging::debug, rule);
    deviceLog(logging::debug, __PRETTY_FUNCTION__);
    deviceLog(logging::debug, std::string(44, '-'));
    deviceLog(logging::debug, "HWRevision: " + std::to_string(revision));
    // Bit n selects name n: flags 0x41 log TRUE for "read calibration data" (bit 0) and "init spi"
    // (bit 6).
    for (unsigned bit = 0; bit < 32; ++bit) {
        std::string name = kDebugStatusBitNames[bit];
        if (name.empty()) {
            continue;
        }
        name.resize(kDebugStatusNameWidth, ' ');
        deviceLog(logging::debug, name + (((flags >> bit) & 1u) != 0 ? ": TRUE" : ": FALSE"));
    }
    deviceLog(logging::debug, rule);
}

// Unlike a missing digest answer, a missing debug status is only logged and the worker carries on.
void DebugStatusRequestTimeout(impl::DeviceCore& /*device*/, void* /*user*/) {
    deviceLog(logging::error, __PRETTY_FUNCTION__);
}

void BitstreamHashRequestComplete(impl::DeviceCore& device, const std::uint8_t* data,
                                  std::uint32_t length, void* /*user*/) {
    // needBitstreamReprogram does not return, so the memcmp below always has 16 bytes to read.
    if (length != 16 || data == nullptr) {
        needBitstreamReprogram(device);
    }
    deviceLog(logging::debug, "Comparing bitstream hashes.");
    const EmbeddedBlob* blob = validBitstream();
    if (blob == nullptr) {
        return;
    }
    if (std::memcmp(data, blob->digest().data(), 16) != 0) {
        needBitstreamReprogram(device);
    }
}

void BitstreamHashRequestTimeout(impl::DeviceCore& device, void* /*user*/) {
    needBitstreamReprogram(device);
}

void needBitstreamReprogram(impl::DeviceCore& device) {
    deviceLog(logging::debug, __PRETTY_FUNCTION__);
    // Must precede the throw, since the mark is what outlives this worker.
    device.reprogramRequested.store(true);
    QX_THROW(QXDeviceException("There is an old bitstream running!"));
}

}  // namespace trlab
