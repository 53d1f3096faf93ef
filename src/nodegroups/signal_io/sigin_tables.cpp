#include "nodegroups/signal_io/sigin_tables.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "device/device_core.h"
#include "device/device_log.h"
#include "device/state/device_command.h"
#include "device/state/device_state.h"
#include "device/state/shadow_word.h"
#include "device/state/value_reply.h"
#include "foundations/qx_exception.h"
#include "modules/module_calls.h"
#include "modules/module_param_ids.h"
#include "nodegroups/auxiliary_io/auxout_scale.h"
#include "nodegroups/signal_io/sigin_range.h"
#include "tree/value_record.h"

namespace trlab {
namespace {

constexpr std::uint32_t kEntryLength = 24;

using RequestFunction = QXResult_enum (*)(impl::DeviceCore&, std::uint32_t, DeviceCommandComplete,
                                          DeviceCommandTimeout, void*);

// A request carries its packet index in the user pointer itself (index + 1, so that a null
// user stays "no packet"): nothing to allocate, so nothing can leak, neither when an answer
// of the wrong length throws nor when the device goes with requests still queued.
void* packetUser(std::uint32_t index) {
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(index) + 1);
}

std::uint32_t packetIndex(void* user) {
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(user) - 1);
}

QXResult_enum requestPacket(impl::DeviceCore& device, RequestFunction request,
                            std::uint32_t index, DeviceCommandComplete complete,
                            DeviceCommandTimeout timeout) {
    return request(device, index, complete, timeout, packetUser(index));
}

void rejectLength(std::uint32_t length, const std::uint8_t* data) {
    if (length == 4) {
        deviceLog(logging::error) << "Illegal length of calibration data packet detected! Length = "
                                  << length << ", Data " << readLE<std::uint32_t>(data) << '.';
    } else {
        deviceLog(logging::error) << "Illegal length of calibration data packet detected! Length = "
                                  << length << '.';
    }
}

float readFloat(const std::uint8_t* p) {
    const std::uint32_t bits = readLE<std::uint32_t>(p);
    float value = 0.0f;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

void publishRange(impl::DeviceCore& device, const DeviceStateEPNode& node, double range) {
    // A full reply FIFO drops the notification (logged by the writer); the change stands.
    ReturnParamValueDouble(device.outputFifo, 0, kNoRequester,
                           static_cast<std::uint32_t>(node.epId), QX_REPLY_TO_SUBSCRIBERS, range);
}

// Stores a new word in the RANGE node and sends it; on revisions 1 to 7 the entry's float
// goes to the table register first.
void applyWord(impl::DeviceCore& device, const DeviceStateEPNodePtr& node, std::uint32_t input,
               const SigInRangeChoice& choice) {
    storeWord(*node, choice.word);
    DeviceStateEPNodeSetChanged(device.deviceState->epNodes, node);
    SigInWriteTableRegister(device, input, choice.regValue);
    device.deviceState->sigInRangeChosenHere[input] = true;
}

// The tables have all arrived: they replace the ones in use, and each input's word moves to
// the same position of its new table.
void activateReceivedTables(impl::DeviceCore& device) {
    DeviceState& state = *device.deviceState;
    deviceLog(logging::debug, "GainRangeRequest ALL LOADED!!!");
    const AuxOutScaleSnapshot snapshot = snapshotAuxOutScales(device);
    for (std::uint32_t input = 0; input < 2; ++input) {
        const std::uint32_t word = SigInRangeWord(device, input);
        const double range = SigInPublishedRange(SigInFullScaleFactor(device, input, word));
        for (int selector = 0; selector < 2; ++selector) {
            std::vector<GainRangeEntry>& received = state.incomingGainRangeTables[input][selector];
            std::stable_sort(received.begin(), received.end(),
                             [](const GainRangeEntry& a, const GainRangeEntry& b) {
                                 return a.value < b.value;
                             });
            received.swap(state.gainRangeTables[input][selector]);
        }
        const DeviceStateEPNodePtr node = SigInRangeNode(device, input);
        if (!node) {
            continue;
        }
        // The instrument's own word already names an entry of its own tables; only a word
        // chosen here from the built-in ones moves to the same place of the received ones.
        SigInRangeChoice choice;
        if (state.sigInRangeChosenHere[input] &&
            SigInRemapWord(device, word, state.sigInCouplingSelector[input], choice) &&
            choice.word != word) {
            applyWord(device, node, input, choice);
        }
        const double factor = SigInFullScaleFactor(device, input, shadowWord(*node));
        SigInStoreFactor(device, input, factor);
        const double newRange = SigInPublishedRange(factor);
        if (newRange != range) {
            publishRange(device, *node, newRange);
            // The modules that follow the input (an impedance channel's ranges) see it too.
            setModulesDouble(node->modules, kModuleSigInRange, input, 0, newRange);
        }
    }
    republishAuxOutScales(device, snapshot);
}

}  // namespace

QXResult_enum SigInRequestTables(impl::DeviceCore& device) {
    DeviceState& state = *device.deviceState;
    if (state.hwRevision != 0) {
        for (auto& input : state.incomingGainRangeTables) {
            for (auto& table : input) {
                table.clear();
            }
        }
        state.gainRangePacketCount = 0;
        for (std::uint32_t p = 0; p < kGainRangePackets; ++p) {
            const QXResult_enum result = requestPacket(device, &GainRangeRequest, p,
                                                       &GainRangeRequestComplete,
                                                       &GainRangeRequestTimeout);
            if (result != QX_SUCCESS) {
                deviceLog(logging::error, "Error requesting gain range table!!");
                return result;
            }
        }
        return QX_SUCCESS;
    }
    for (std::uint32_t p = 0; p < kCalibrationPackets; ++p) {
        const QXResult_enum result =
            requestPacket(device, &GainRequest, p, &GainRequestComplete, &GainRequestTimeout);
        if (result != QX_SUCCESS) {
            return result;
        }
    }
    return QX_SUCCESS;
}

void GainRangeRequestComplete(impl::DeviceCore& device, const std::uint8_t* data,
                              std::uint32_t length, void* user) {
    if (user == nullptr) {
        return;
    }
    const std::uint32_t packet = packetIndex(user);
    if (length != kGainRangePacketLength) {
        rejectLength(length, data);
        QX_THROW(QXDeviceException("Illegal length of calibration data packet."));
    }
    if (packet >= kGainRangePackets) {
        return;
    }
    DeviceState& state = *device.deviceState;
    for (std::uint32_t j = 0; j < kGainRangePacketLength / kEntryLength; ++j) {
        const std::uint8_t* p = data + j * kEntryLength;
        GainRangeEntry entry;
        entry.value = readFloat(p);
        if (entry.value == 0.0 || std::isnan(entry.value)) {
            continue;
        }
        entry.code = readLE<std::uint16_t>(p + 4);
        entry.regValue = readFloat(p + 8);
        entry.gain = readFloat(p + 12);
        const std::uint32_t global = 8 * packet + j;
        state.incomingGainRangeTables[global >> 7][(global >> 6) & 1u].push_back(entry);
    }
    // Only the 32nd answer switches; a late answer to a retried packet after it adds to the
    // incoming tables and changes nothing in use.
    if (++state.gainRangePacketCount == kGainRangePackets) {
        activateReceivedTables(device);
    }
}

void GainRangeRequestTimeout(impl::DeviceCore& device, void* user) {
    if (user == nullptr) {
        return;
    }
    const std::uint32_t packet = packetIndex(user);
    requestPacket(device, &GainRangeRequest, packet, &GainRangeRequestComplete,
                  &GainRangeRequestTimeout);
}

void GainRequestComplete(impl::DeviceCore& device, const std::uint8_t* data, std::uint32_t length,
                         void* user) {
    if (user == nullptr) {
        return;
    }
    const std::uint32_t packet = packetIndex(user);
    const std::uint32_t input = packet >> 2;
    if (input > 1) {
        return;
    }
    if (length != kCalibrationPacketLength) {
        rejectLength(length, data);
        QX_THROW(QXDeviceException("Illegal length of calibration data packet."));
    }
    DeviceState& state = *device.deviceState;
    const std::uint32_t first = 64 * (packet & 3u);
    for (std::uint32_t j = 0; j < 64; ++j) {
        state.sigInCalibration[input][first + j] = readFloat(data + 4 * j);
    }
    if (++state.sigInCalibrationPackets[input] == 4) {
        SigInCalibrationApplied(device, input);
    }
}

void GainRequestTimeout(impl::DeviceCore& device, void* user) {
    if (user == nullptr) {
        return;
    }
    const std::uint32_t packet = packetIndex(user);
    // Summed: asked again at once, an instrument that does not answer meets every request.
    deviceLogSummed(LogSummaryKind::DeviceRequestFailed, device.serial,
                    "GainRequestTimeout, Index=" + std::to_string(packet));
    requestPacket(device, &GainRequest, packet, &GainRequestComplete, &GainRequestTimeout);
}

void SigInCouplingChanged(impl::DeviceCore& device, std::uint32_t input, std::uint32_t coupling,
                          bool byClient) {
    if (input > 1) {
        return;
    }
    DeviceState& state = *device.deviceState;
    const int selector = coupling == 0 ? 1 : 0;
    if (selector == state.sigInCouplingSelector[input]) {
        return;
    }
    const AuxOutScaleSnapshot snapshot = snapshotAuxOutScales(device);
    const std::uint32_t word = SigInRangeWord(device, input);
    const double range = SigInPublishedRange(SigInFullScaleFactor(device, input, word));
    state.sigInCouplingSelector[input] = selector;

    // The coupling the instrument reports goes with the range word it reports (or has yet to
    // report): that word stays. A word chosen here for the other coupling moves with it.
    SigInRangeChoice choice{word, 0.0f};
    if (!byClient && !state.sigInRangeChosenHere[input]) {
        // keep the instrument's word
    } else if (state.hwRevision == 0) {
        // The gain code follows the range the old code stood for, calibration included.
        choice = SigInChooseRange(device, input, std::min(range, kSigInMaxRange));
    } else if (!SigInRemapWord(device, word, selector, choice)) {
        choice = {word, 0.0f};
    }
    const double factor = SigInFullScaleFactor(device, input, choice.word);
    const double newRange = SigInPublishedRange(factor);
    SigInStoreFactor(device, input, factor);
    if (const DeviceStateEPNodePtr node = SigInRangeNode(device, input)) {
        if (choice.word != word) {
            applyWord(device, node, input, choice);
        }
        if (newRange != range) {
            publishRange(device, *node, newRange);
        }
    }
    republishAuxOutScales(device, snapshot);
}

void SigInCalibrationApplied(impl::DeviceCore& device, std::uint32_t input) {
    if (input > 1) {
        return;
    }
    const DeviceStateEPNodePtr node = SigInRangeNode(device, input);
    if (!node) {
        return;
    }
    const std::uint32_t word = shadowWord(*node);
    const double uncalibrated =
        device.deviceState->hwRevision == 0
            ? SigInPublishedRange(SigInUncalibratedFactor(word & 0xFFu))
            : SigInPublishedRange(SigInFullScaleFactor(device, input, word));
    const double factor = SigInFullScaleFactor(device, input, word);
    const double range = SigInPublishedRange(factor);
    const AuxOutScaleSnapshot snapshot = snapshotAuxOutScales(device);
    if (range != uncalibrated) {
        SigInStoreFactor(device, input, factor);
        if (ReturnParamValueDouble(device.outputFifo, 0, kNoRequester,
                                   static_cast<std::uint32_t>(node->epId), QX_REPLY_TO_SUBSCRIBERS,
                                   range) != QX_SUCCESS) {
            return;
        }
    }
    republishAuxOutScales(device, snapshot);
}

}  // namespace trlab
