/*
 * Takes a demodulator's sample packets, scales them to physical units and passes them on.
 * DemodSampleUpdateData looks up the input's gain, reserves a stream block, converts the packet,
 * publishes the record and keeps a copy in the node for later gets. The same record then goes to
 * the modulation code and to the server modules in turn. Gains, input selection and the time stamp
 * extender are shared through the device state. DemodSampleAttachStream must have set up the node
 * first, as a node without a stream takes no samples.
 */
#include "nodegroups/demodulators/demod_sample_stream.h"

#include <cstring>
#include <utility>

#include "device/bringup/create_ep.h"
#include "device/device_core.h"
#include "device/device_module.h"
#include "device/state/value_reply.h"
#include "foundations/buffer_fifo.h"
#include "modules/module_calls.h"
#include "modules/server_module_base.h"
#include "modules/target_node_wrapper.h"
#include "nodegroups/demodulators/demod_encodings.h"
#include "nodegroups/modulation/mods_sample_result.h"
#include "nodegroups/oscillators/osc_freq_word.h"
#include "tree/dispatch_state.h"
#include "tree/value_record.h"

namespace trlab {

namespace {

// X and Y: 128/57 at full scale (2^63).
constexpr double kXYScale = 2.245614035087719 * 0x1p-63;
constexpr double kPhaseStep = 9.587526218325454e-05;  // 2 pi / 65535
constexpr double kAuxStep = 0.00030518043793392844;   // 20 / 65535

// The gain to divide the demodulator's samples by (a signal input's full-scale factor,
// 1 / its range in V); 0 when they are to be dropped.
double inputGain(const DeviceState& state, std::uint32_t demod) {
    // The caller has checked that demod is below kDemodSampleMaxDemods. An index of 2^31 or more
    // turns negative here and is dropped.
    const std::int64_t input = static_cast<std::int32_t>(state.demodInputIndex[demod]);
    if (input < 0) {
        return 0.0;
    }
    if (input < static_cast<std::int64_t>(state.sigInCount)) {
        if (input >= static_cast<std::int64_t>(kDemodSampleMaxSigIns)) {
            return 0.0;
        }
        const double gain = state.signalValues[input];
        // A gain that is NaN, zero or negative becomes 0, so the conversion does not divide by it.
        return gain > 0.0 ? gain : 0.0;
    }
    const std::int64_t selectable =
        std::int64_t{state.sigInCount} + 2 * (std::int64_t{state.auxInCount} + state.dioCount);
    // With 2 signal inputs, 1 auxiliary input and 1 DIO, indices 0 to 5 are selectable; 2 to 5
    // carry no range factor and use gain 1.
    return input < selectable ? 1.0 : 0.0;
}

// A SAMPLE node's link to its demodulator's HARMONIC node (the node's customization).
struct DemodSampleHarmonicLink final : NodeCustomizationBase {
    explicit DemodSampleHarmonicLink(DeviceStateEPNodePtr node) : harmonic(std::move(node)) {}
    const DeviceStateEPNodePtr harmonic;
};

// The HARMONIC register word the server holds for the sample node's demodulator, when the
// packet's harmonic word is full (only then does the sample need it); else 0.
std::uint32_t heldHarmonicWord(const DeviceStateEPNode& node, const std::uint8_t* packet) {
    if (readLE<std::uint16_t>(packet + 6) != kDemodSampleHarmonicFull) {
        return 0;
    }
    const auto* link = dynamic_cast<const DemodSampleHarmonicLink*>(node.customization.get());
    // Without a link or a full word the answer is 0, and demodSampleHarmonic then goes by the
    // packet field alone.
    return link != nullptr && link->harmonic->bytes.size() >= 4
               ? readLE<std::uint32_t>(link->harmonic->bytes.data())
               : 0;
}

}  // namespace

void DemodSampleConvert(const std::uint8_t* p, double gain, std::uint32_t harmonicWord,
                        TimestampExtender& timestamps, QXDemodSample& out) {
    // The eight bytes read here also hold the harmonic word in their top 16 bits.
    out.timeStamp = timestamps.extend(readLE<std::uint64_t>(p));
    // A raw X of 2^62 with gain 10 (range 0.1 V) gives 2.2456 / 2 / 10, about 0.112 V.
    const double scale = kXYScale / gain;
    out.x = static_cast<double>(readLE<std::int64_t>(p + 8)) * scale;
    out.y = static_cast<double>(readLE<std::int64_t>(p + 16)) * scale;
    const std::int64_t harmonic = demodSampleHarmonic(readLE<std::uint16_t>(p + 6), harmonicWord);
    // The eight bytes from 24 overlap the phase at 30, which lies in their top 16 bits.
    out.frequency = FromOscFreqWord(readLE<std::uint64_t>(p + 24)) * static_cast<double>(harmonic);
    out.phase = readLE<std::uint16_t>(p + 30) * kPhaseStep;
    out.dioBits = readLE<std::uint32_t>(p + 32);
    out.trigger = out.dioBits & 3;
    out.auxIn0 = readLE<std::int16_t>(p + 36) * kAuxStep;
    out.auxIn1 = readLE<std::int16_t>(p + 38) * kAuxStep;
}

QXResult_enum DemodSampleUpdateData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                    const std::uint8_t* data, std::uint32_t length) {
    if (!node->stream) {
        return QX_WARNING_NOT_HANDLED;
    }
    // Instances count two to a demodulator: 6 and 7 both belong to demodulator 3.
    const std::uint32_t demod = static_cast<std::uint32_t>(node->instance) / 2;
    if (node->instance < 0 || demod >= kDemodSampleMaxDemods || length < kDemodSamplePacketSize) {
        return QX_ERROR_LENGTH;
    }
    DeviceState& state = *device.deviceState;
    const double gain = inputGain(state, demod);
    // Leaves before a block is reserved, so a dropped sample takes no room in the stream.
    if (gain == 0.0) {
        return QX_SUCCESS;
    }
    unsigned char* block = nullptr;
    // When this fails nothing further happens with the sample: the node keeps its previous value
    // and neither modulation nor modules see it.
    if (!node->stream->beginWrite(&block, kDemodSampleSize)) {
        return QX_WARNING_OVERFLOW;
    }
    QXDemodSample sample;
    DemodSampleConvert(data, gain, heldHarmonicWord(*node, data), state.demodTimestamp, sample);
    std::memcpy(block, &sample, sizeof sample);
    if (node->bytes.size() >= sizeof sample) {
        std::memcpy(node->bytes.data(), &sample, sizeof sample);
    }
    // The record must be complete before endWrite, and the dispatcher is woken after it so that it
    // finds the record.
    node->stream->endWrite();
    DispatcherWakeForStream();
    // A modulator in AM or FM combines its three demodulators' samples.
    const QXResult_enum modulation = modsCollectDemodSample(device, demod, sample);
    if (modulation != QX_SUCCESS) {
        return modulation;
    }
    for (const std::shared_ptr<DeviceModule>& module : device.modules) {
        // The first failure ends the loop, so later modules miss this sample, while the stream and
        // the node already have it.
        const QXResult_enum result = forwardDemodSampleToModule(&sample, demod, module);
        if (result != QX_SUCCESS) {
            return result;
        }
    }
    return QX_SUCCESS;
}

QXResult_enum forwardDemodSampleToModule(const QXDemodSample* sample, std::uint64_t demod,
                                         const std::shared_ptr<DeviceModule>& module) {
    if (!module) {
        return QX_SUCCESS;
    }
    ServerModuleBase& frame = serverModule(*module);
    // A module with a target is called even if it does not take demodulator samples itself.
    if ((!frame.takesDemodSamples() && !frame.getTarget()) || !frame.isEnabled()) {
        return QX_SUCCESS;
    }
    const QXResult_enum result =
        callModule(frame, "onDemodSample", kNoModuleParam, [&](ServerModuleBase& m) {
            // The sample is handed over before processing, so processSamples can already use it.
            // The target gets its output only after both calls succeeded.
            m.onDemodSample(*sample, demod);
            m.processSamples();
        });
    if (result != QX_SUCCESS) {
        return result;
    }
    const std::shared_ptr<TargetNodeWrapper>& target = frame.getTarget();
    return target ? target->deliver() : QX_SUCCESS;
}

QXResult_enum DemodSampleReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                  std::uint16_t tagA, std::uint16_t tagB) {
    // Zeroed first, since a node whose bytes are too short leaves the record as it is.
    QXDemodSample sample{};
    if (node->bytes.size() >= sizeof sample) {
        std::memcpy(&sample, node->bytes.data(), sizeof sample);
    }
    return ReturnParamValueDemodSample(device.outputFifo, tagA, tagB,
                                       static_cast<std::uint32_t>(node->epId),
                                       QX_REPLY_TO_REQUESTER, &sample);
}

void DemodSampleAttachStream(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                             const DeviceStateEPNodePtr& harmonic) {
    DeviceStateEPNodeBuffer(device, node, QX_VALUE_TYPE_DEMOD_SAMPLE);
    if (harmonic) {
        // The link shares ownership of the HARMONIC node, so the node stays alive as long as the
        // sample node keeps its customization.
        node->customization = std::make_shared<DemodSampleHarmonicLink>(harmonic);
    }
    node->readData = DemodSampleReadData;
    node->updateData = DemodSampleUpdateData;
}

}  // namespace trlab
