/*
 * Handles reads, client writes and instrument reports for a demodulator's settings, with each
 * node's shadow word as the common copy. A client write is brought into range, stored, marked as
 * changed and echoed with the value actually kept; a report is compared with the shadow, stored
 * and announced. RATE, TRIGGER and ENABLE share one register word, which DemodRateComposeWrite
 * joins from three nodes. The device state's arrays of selected oscillators, sinc flags and inputs
 * must be set before oscillators are snapped or scales republished. Server modules are told of the
 * new value even when a reply could not be queued.
 */
#include "nodegroups/demodulators/demod_settings.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "device/device_core.h"
#include "device/device_log.h"
#include "device/state/command_handling.h"
#include "device/state/device_state.h"
#include "device/state/ep_value_replies.h"
#include "device/state/shadow_word.h"
#include "device/state/value_reply.h"
#include "foundations/buffer_fifo.h"
#include "modules/module_calls.h"
#include "modules/module_param_ids.h"
#include "nodegroups/aux_links.h"
#include "nodegroups/auxiliary_io/auxout_scale.h"
#include "nodegroups/demodulators/demod_encodings.h"
#include "nodegroups/oscillators/osc_freq_word.h"
#include "nodegroups/oscillators/oscs.h"
#include "tree/value_record.h"

namespace trlab {
namespace {

// RATE of a demodulator enabled before any rate was set: the divider of 255 Sa/s.
constexpr std::uint32_t kFirstDivider = 8192;
// Trigger bits that hold back the continuous stream: with one of them set, the composed word
// carries the stop divider whatever ENABLE says.
constexpr std::uint32_t kEdgeTriggers = 0x0F;
// The device state's per-demodulator and per-oscillator arrays hold 8 entries.
constexpr std::uint32_t kTracked = 8;

// Sent with tag 0 and no requester, because the change is announced to clients and does not answer
// a request of theirs.
QXResult_enum notifyInteger(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                            std::int64_t value) {
    return echoInteger(device, node, 0, kNoRequester, value);
}
QXResult_enum notifyDouble(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                           double value) {
    return echoDouble(device, node, 0, kNoRequester, value);
}

void mark(impl::DeviceCore& device, const DeviceStateEPNodePtr& node) {
    DeviceStateEPNodeSetChanged(device.deviceState->epNodes, node);
}

// The node's instance; the largest index for a node without one.
std::uint32_t instanceOf(const DeviceStateEPNode& node) {
    // The largest index fails the later comparisons with kTracked, so a node without an instance
    // does not touch the tracked arrays.
    return node.instance < 0 ? std::numeric_limits<std::uint32_t>::max()
                             : static_cast<std::uint32_t>(node.instance);
}

// The input wired to a demodulator that has no choice: 1 for demodulators 3, 4, 5 and 7, and 0 for
// the others.
std::int64_t fixedInputOf(const DeviceStateEPNode& node) {
    const std::uint32_t n = instanceOf(node);
    return (n == 3 || n == 4 || n == 5 || n == 7) ? 1 : 0;
}

// The oscillator a client's `value` selects for demodulator `n` where there are only oscillators
// 0 and 1 (feature versions 0 and 1): demodulators 6 and 7 keep theirs.
std::uint32_t twoOscillatorSelection(std::uint32_t n, std::int64_t value) {
    // For demodulator 2 a value of 5 becomes oscillator 1 and -3 becomes 0; for demodulator 6 both
    // become 0.
    return static_cast<std::uint32_t>(n == 6   ? 0
                                      : n == 7 ? 1
                                               : std::clamp<std::int64_t>(value, 0, 1));
}

// The oscillator a client's `value` selects among those there are; without oscillators only
// the register's own range bounds the index.
std::uint32_t oscillatorSelection(const DeviceState& state, std::int64_t value) {
    // With 8 oscillators a value of 12 selects 7. The subtraction is done in 64 bits and only for
    // a count above 0, so it cannot wrap.
    const std::int64_t last =
        state.oscCount > 0 ? std::int64_t{state.oscCount} - 1 : std::int64_t{0xFFFFFFFF};
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(value, 0, last));
}

// RATE, TRIGGER and ENABLE of one demodulator, found through the node's aux block.
struct RateWordNodes {
    DeviceStateEPNodePtr rate, trigger, enable;
};

// Callers pass the node they are handling. On true all three nodes exist and hold a full word, so
// their shadow words can be read without further checks; on false callers give up before changing
// anything.
bool rateWordNodes(impl::DeviceCore& device, const DeviceStateEPNode& node, RateWordNodes& out) {
    out.rate = auxLinkNode(device, node, 0);
    out.trigger = auxLinkNode(device, node, 1);
    out.enable = auxLinkNode(device, node, 2);
    return out.rate && out.trigger && out.enable && out.rate->bytes.size() >= 4 &&
           out.trigger->bytes.size() >= 4 && out.enable->bytes.size() >= 4;
}

// Re-applies the oscillator conversion to oscillator `osc` now that a demodulator with its
// sinc filter on uses it: the frequency snaps to 210e6 / 456 / n. Indices without an
// oscillator node are left alone.
QXResult_enum snapOscillator(impl::DeviceCore& device, std::uint32_t osc) {
    DeviceState& state = *device.deviceState;
    if (osc >= kTracked) {
        return QX_SUCCESS;
    }
    DeviceStateEPNodePtr freq = DeviceStateEPNodesGet(state.epNodes, state.oscFreqEPId[osc]);
    if (!freq || freq->bytes.size() < 8) {
        return QX_SUCCESS;
    }
    const std::uint64_t word = readLE<std::uint64_t>(freq->bytes.data());
    // The conversion is given the device state, so callers set demodOscIndex and demodSincOn
    // before they come here. Near 10 kHz the grid has 10011.4 Hz (n = 46) and 9798.4 Hz (n = 47).
    const std::uint64_t snapped = ToOscFreqWord(state, osc, FromOscFreqWord(word));
    // A frequency already on the grid causes no register write and no notification.
    if (snapped == word) {
        return QX_SUCCESS;
    }
    writeLE<std::uint64_t>(freq->bytes.data(), snapped);
    mark(device, freq);
    const double frequency = FromOscFreqWord(snapped);
    // Every demodulator on this oscillator now runs at the snapped frequency, whether or not
    // the notification finds room: the frequency handlers learn it first.
    updateOscModuleEPs(freq, kModuleOscFreq, snapped, frequency);
    return notifyDouble(device, freq, frequency);
}

// Demodulator d now selects oscillator `osc`.
QXResult_enum selectOscillator(impl::DeviceCore& device, std::uint32_t demod, std::uint32_t osc) {
    DeviceState& state = *device.deviceState;
    if (demod >= kTracked) {
        return QX_SUCCESS;
    }
    // An index without oscillator arrays selects none that the sinc snapping could touch.
    state.demodOscIndex[demod] = osc < kTracked ? static_cast<int>(osc) : -1;
    if (state.demodSincOn[demod] == 0) {
        return QX_SUCCESS;
    }
    return snapOscillator(device, osc);
}

QXResult_enum snapSelectedOscillator(impl::DeviceCore& device, std::uint32_t demod) {
    const DeviceState& state = *device.deviceState;
    // The index is -1 after a selection outside the tracked oscillators, and the cast below would
    // turn that into a huge index.
    if (demod >= kTracked || state.demodSincOn[demod] == 0 || state.demodOscIndex[demod] < 0) {
        return QX_SUCCESS;
    }
    return snapOscillator(device, static_cast<std::uint32_t>(state.demodOscIndex[demod]));
}

// The snap that an instrument's report of SINC or OSCSELECT calls for. While the instrument is
// brought up, its oscillators are taken as it holds them: one that a PID or PLL drives off the
// sinc grid runs there, and a running server leaves such a report alone as well.
QXResult_enum snapReported(impl::DeviceCore& device, std::uint32_t demod) {
    if (device.deviceState->epNodes.bringUpHold.bringingUp()) {
        return QX_SUCCESS;
    }
    return snapSelectedOscillator(device, demod);
}

// The instrument reported that demodulator `node` uses oscillator `osc`.
QXResult_enum selectReportedOscillator(impl::DeviceCore& device, const DeviceStateEPNode& node,
                                       std::uint32_t osc) {
    const std::uint32_t demod = instanceOf(node);
    if (demod >= kTracked) {
        return QX_SUCCESS;
    }
    device.deviceState->demodOscIndex[demod] = osc < kTracked ? static_cast<int>(osc) : -1;
    return snapReported(device, demod);
}

// The register, the sinc snap, and the modules follow the selection whether or not the
// notifications find room in the reply FIFO; the first full one is returned.
QXResult_enum writeOscSelect(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                             std::uint16_t tagA, std::uint16_t tagB, std::uint32_t osc) {
    QXResult_enum result = QX_SUCCESS;
    // An unchanged selection skips the store and the snap, but the node is still marked and
    // echoed, so the client gets its answer.
    if (osc != shadowWord(*node)) {
        storeWord(*node, osc);
        result = selectOscillator(device, instanceOf(*node), osc);
    }
    mark(device, node);
    // If the snapped frequency could not be announced, the echo is not tried and that first
    // failure is returned.
    if (result == QX_SUCCESS) {
        result = echoInteger(device, node, tagA, tagB, osc);
    }
    UpdateDemodModuleEPs(device, node, kModuleDemodOscSelect, osc, osc);
    return result;
}

QXResult_enum writeInput(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                         std::uint16_t tagA, std::uint16_t tagB, std::int64_t input) {
    if (static_cast<std::uint32_t>(input) != shadowWord(*node)) {
        storeWord(*node, static_cast<std::uint32_t>(input));
        // The PID settings depend on the input, so a real change asks for them to be updated;
        // writing the same input again does not.
        device.deviceState->pidUpdatePending = 1;
    }
    mark(device, node);
    // Called even for an unchanged input, which brings the device state's index back in line with
    // the node.
    QXResult_enum result =
        setDemodInputIndex(device, instanceOf(*node), static_cast<std::uint32_t>(input));
    if (result == QX_SUCCESS) {
        result = echoInteger(device, node, tagA, tagB, input);
    }
    UpdateDemodModuleEPs(device, node, kModuleDemodAdcSelect, static_cast<double>(input), input);
    return result;
}

// A device word `word` for ADCSELECT of which the node keeps `kept`. A word that names no
// selectable input is replaced in the register too, so that node and register agree.
QXResult_enum updateInput(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                          std::uint32_t word, std::int64_t kept) {
    // With a limit of 5, a reported 9 is kept as 5 and the node is marked, so that 5 is written to
    // the register. A valid word is just stored, since the register already holds it. The input
    // index is not touched here; DemodADCSelectItemHook sets it from the same kind of report.
    if (static_cast<std::uint32_t>(kept) != word) {
        storeWord(*node, static_cast<std::uint32_t>(kept));
        mark(device, node);
    } else {
        storeWord(*node, word);
    }
    const QXResult_enum result = notifyInteger(device, node, kept);
    // The PIDs and the modules follow the input the demodulator now reads, told or not.
    device.deviceState->pidUpdatePending = 1;
    UpdateDemodModuleEPs(device, node, kModuleDemodAdcSelect, static_cast<double>(kept), kept);
    return result;
}

// The ADCSELECT node of the register block at `address`, if the map has one there.
DeviceStateEPNodePtr adcSelectAt(impl::DeviceCore& device, std::uint32_t address) {
    DeviceState& state = *device.deviceState;
    FeatureItem* item = nullptr;
    std::uint32_t instance = 0;
    FeatureMapSubfeature found[8];
    // Goes in as the size of the array and bounds the loop afterwards.
    std::uint32_t count = 8;
    FeatureMapFind(&state.featureMap, address, 4, &item, &instance, found, &count);
    for (std::uint32_t i = 0; i < count; ++i) {
        // ADCSELECT is the full word at the start of the block; other matches are passed over.
        if (found[i].offset == 0 && found[i].size == 4) {
            return DeviceStateEPNodesGet(state.epNodes, found[i].epId);
        }
    }
    return {};
}

}  // namespace

// The highest selectable index. With 2 signal inputs, 1 auxiliary input and 1 DIO there are 2 + 2
// * 2 = 6 inputs and the limit is 5. A device reporting none gives 0, which keeps the range valid
// for the clamps that use it.
std::int64_t demodInputLimit(impl::DeviceCore& device) {
    const DeviceState& state = *device.deviceState;
    const std::int64_t selectable = static_cast<std::int64_t>(state.sigInCount) +
                                    2 * (static_cast<std::int64_t>(state.auxInCount) +
                                         static_cast<std::int64_t>(state.dioCount));
    return std::max<std::int64_t>(selectable - 1, 0);
}

QXResult_enum setDemodInputIndex(impl::DeviceCore& device, std::uint32_t demod,
                                 std::uint32_t input) {
    DeviceState& state = *device.deviceState;
    // Auxiliary outputs that follow this demodulator read their scale in its input's units.
    const AuxOutScaleSnapshot snapshot = snapshotAuxOutScales(device);
    if (demod < std::size(state.demodInputIndex)) {
        // Clamped here as well, since the item hook can pass a raw device word. A demodulator
        // beyond the array changes no index.
        state.demodInputIndex[demod] = static_cast<std::uint32_t>(
            std::min<std::int64_t>(input, demodInputLimit(device)));
        // Mirrors the clamped index, so both arrays name the same input for this demodulator.
        state.signalIndexMap[demod] = static_cast<int>(state.demodInputIndex[demod]);
    }
    return republishAuxOutScales(device, snapshot);
}

std::int64_t demodInputKept(impl::DeviceCore& device, const DeviceStateEPNode& node,
                            std::int64_t value) {
    // Below version 2 the input is fixed, so whatever value is offered gives way to the wired one.
    if (device.deviceState->demodVersion < 2) {
        return fixedInputOf(node);
    }
    return std::clamp<std::int64_t>(value, 0, demodInputLimit(device));
}

// The one rule for which oscillator a reported word leaves selected. For demodulator 6 and a word
// of 3, version 3 keeps 6, versions 0 and 1 keep 0, and version 2 keeps 3 if there are at least 4
// oscillators.
std::uint32_t demodOscKept(impl::DeviceCore& device, const DeviceStateEPNode& node,
                           std::int64_t value) {
    const DeviceState& state = *device.deviceState;
    const std::uint32_t n = instanceOf(node);
    if (state.demodVersion == 3 && n >= 6) {
        return n;
    }
    if (state.demodVersion <= 1) {
        return twoOscillatorSelection(n, value);
    }
    return oscillatorSelection(state, value);
}

QXResult_enum DemodADCSelectItemHook(impl::DeviceCore& device, FeatureItem* item,
                                     std::uint32_t address, std::uint32_t instance,
                                     const std::uint8_t* data, std::uint32_t remaining) {
    // Reacts to the first register of an instance's block alone; deliveries for other addresses in
    // the block pass without effect.
    if (item == nullptr || address != instance * item->stride + item->base) {
        return QX_SUCCESS;
    }
    std::uint32_t word = 0;
    if (!deliveredWord(data, remaining, word)) {
        return QX_SUCCESS;
    }
    const DeviceStateEPNodePtr node = adcSelectAt(device, address);
    if (!node) {
        // Without a node there is no version rule to apply, and setDemodInputIndex limits the raw
        // word itself.
        return setDemodInputIndex(device, instance, word);
    }
    // The answer to a read that a write overtook is dropped by the node; the index keeps what
    // the write set.
    if ((node->flags & kEPNodeReadRequested) != 0 &&
        (node->flags & kEPNodeWrittenWhileReading) != 0) {
        return QX_SUCCESS;
    }
    // Applies the same rule as the node's own update, so index and node settle on the same input.
    return setDemodInputIndex(device, instance,
                              static_cast<std::uint32_t>(demodInputKept(device, *node, word)));
}

void UpdateDemodModuleEPs(impl::DeviceCore& device, const DeviceStateEPNodePtr& node, int kind,
                          double value, std::int64_t integer) {
    // A node without modules has nobody to tell, and a negative instance would turn into a huge
    // index in the cast below.
    if (node->modules.empty() || node->instance < 0) {
        return;
    }
    const auto instance = static_cast<std::uint64_t>(node->instance);
    switch (kind) {
        case kModuleDemodTimeConstant:
        case kModuleDemodPhaseShift:
            // The kind decides which argument counts: time constant and phase use the double, the
            // others the integer, and sinc only whether it is non-zero.
            setModulesDouble(device.modules, kind, instance, 0, value);
            return;
        case kModuleDemodSinc:
            setModulesBool(device.modules, kind, instance, 0, integer != 0);
            return;
        case kModuleDemodAdcSelect:
        case kModuleDemodOrder:
        case kModuleDemodOscSelect:
        case kModuleDemodHarmonic:
            setModulesInt64(device.modules, kind, instance, 0, integer);
            return;
        default:
            // An unknown kind sets nothing and logs one warning for each module of the device.
            for (std::size_t i = 0; i < device.modules.size(); ++i) {
                deviceLog(logging::warning, "UpdateDemodModuleEPs: No node kind recognized");
            }
    }
}

// --- ADCSELECT

QXResult_enum DemodADCSelectReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                     std::uint16_t tagA, std::uint16_t tagB) {
    // Limited on reading too: a shadow word of 9 with a limit of 5 is answered as 5.
    return answerInteger(device, node, tagA, tagB,
                         std::min<std::int64_t>(shadowWord(*node), demodInputLimit(device)));
}

QXResult_enum DemodADCSelectUpdateData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                       const std::uint8_t* data, std::uint32_t length) {
    std::uint32_t word = 0;
    if (!deliveredWord(data, length, word)) {
        return QX_ERROR_LENGTH;
    }
    // A report that matches the shadow, such as the register's answer to our own write, causes no
    // notification and no PID update.
    if (word == shadowWord(*node)) {
        return QX_SUCCESS;
    }
    return updateInput(device, node, word, demodInputKept(device, *node, word));
}

QXResult_enum DemodADCSelectWriteData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                      std::uint16_t tagA, std::uint16_t tagB, double /*value*/,
                                      std::int64_t integer) {
    // Clamped in 64 bits, so a negative or huge client value ends at 0 or the limit before it is
    // narrowed to a word.
    return writeInput(device, node, tagA, tagB,
                      std::clamp<std::int64_t>(integer, 0, demodInputLimit(device)));
}

QXResult_enum DemodADCSelectFixedReadData(impl::DeviceCore& device,
                                          const DeviceStateEPNodePtr& node, std::uint16_t tagA,
                                          std::uint16_t tagB) {
    // Answers from the instance alone and ignores the shadow word.
    return answerInteger(device, node, tagA, tagB, fixedInputOf(*node));
}

QXResult_enum DemodADCSelectFixedWriteData(impl::DeviceCore& device,
                                           const DeviceStateEPNodePtr& node, std::uint16_t tagA,
                                           std::uint16_t tagB, double /*value*/,
                                           std::int64_t /*integer*/) {
    // The client's value is dropped, but the fixed input is still written and echoed, so the
    // client learns what applies.
    return writeInput(device, node, tagA, tagB, fixedInputOf(*node));
}

// --- HARMONIC

QXResult_enum DemodHarmonic67WriteData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                       std::uint16_t tagA, std::uint16_t tagB, double value,
                                       std::int64_t integer) {
    // Narrows the range to harmonics 1 and 2 and leaves the rest to the general handler: 5 is
    // passed on as 2, and 0 as 1.
    return DemodHarmonicWriteData(device, node, tagA, tagB, value,
                                  std::clamp<std::int64_t>(integer, 1, 2));
}

// --- OSCSELECT

QXResult_enum UInt32ReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                             std::uint16_t tagA, std::uint16_t tagB) {
    return answerInteger(device, node, tagA, tagB, shadowWord(*node));
}

QXResult_enum DemodOscSelectUpdateData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                       const std::uint8_t* data, std::uint32_t length) {
    std::uint32_t word = 0;
    if (!deliveredWord(data, length, word)) {
        return QX_ERROR_LENGTH;
    }
    if (word == shadowWord(*node)) {
        return QX_SUCCESS;
    }
    // A word that names no oscillator of this demodulator is replaced in the register too.
    const std::uint32_t osc = demodOscKept(device, *node, word);
    // Stored before the oscillator is selected, so the node already holds the final index when the
    // notifications go out.
    storeWord(*node, osc);
    // With 8 oscillators on version 2, a reported 12 is kept as 7, and marking the node brings the
    // register to 7 as well.
    if (osc != word) {
        mark(device, node);
    }
    QXResult_enum result = selectReportedOscillator(device, *node, osc);
    if (result == QX_SUCCESS) {
        result = notifyInteger(device, node, osc);
    }
    UpdateDemodModuleEPs(device, node, kModuleDemodOscSelect, osc, osc);
    return result;
}

QXResult_enum DemodOscSelectWriteData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                      std::uint16_t tagA, std::uint16_t tagB, double /*value*/,
                                      std::int64_t integer) {
    return writeOscSelect(device, node, tagA, tagB,
                          oscillatorSelection(*device.deviceState, integer));
}

QXResult_enum DemodOscSelect67WriteData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                        std::uint16_t tagA, std::uint16_t tagB, double /*value*/,
                                        std::int64_t /*integer*/) {
    // The demodulator's own index is its oscillator, so the client's value has no influence:
    // demodulator 6 writes 6.
    return writeOscSelect(device, node, tagA, tagB, instanceOf(*node));
}

QXResult_enum DemodOscSelectTwoOscWriteData(impl::DeviceCore& device,
                                            const DeviceStateEPNodePtr& node, std::uint16_t tagA,
                                            std::uint16_t tagB, double /*value*/,
                                            std::int64_t integer) {
    return writeOscSelect(device, node, tagA, tagB,
                          twoOscillatorSelection(instanceOf(*node), integer));
}

// --- ENABLE

QXResult_enum DemodEnableWriteData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                   std::uint16_t tagA, std::uint16_t tagB, double /*value*/,
                                   std::int64_t integer) {
    RateWordNodes word;
    if (!rateWordNodes(device, *node, word)) {
        return QX_WARNING_NOT_HANDLED;
    }
    const std::uint32_t enable = integer != 0 ? 1 : 0;
    QXResult_enum result = QX_SUCCESS;
    if (shadowWord(*word.enable) != enable) {
        storeWord(*word.enable, enable);
        // With the stop divider still in RATE, ENABLE alone would start nothing, so a usable rate
        // is filled in. An armed edge trigger keeps the stream stopped anyway, and RATE is then
        // left as it is.
        if (enable == 1 && shadowWord(*word.rate) == kDemodNoStream &&
            (shadowWord(*word.trigger) & kEdgeTriggers) == 0) {
            storeWord(*word.rate, kFirstDivider);
            result = notifyDouble(device, word.rate, demodRateOfDivider(kFirstDivider));
        }
    }
    // The word that carries the new state goes out whether or not the clients could be told.
    mark(device, word.rate);
    return result != QX_SUCCESS ? result : echoInteger(device, word.enable, tagA, tagB, enable);
}

// --- FREQ

QXResult_enum DemodFreqReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                std::uint16_t tagA, std::uint16_t tagB) {
    // FREQ holds a double in its bytes rather than a register word, hence the test for 8 bytes.
    const double frequency = node->bytes.size() >= 8 ? readLE<double>(node->bytes.data()) : 0.0;
    return answerDouble(device, node, tagA, tagB, frequency);
}

QXResult_enum DemodFreqWriteData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                 std::uint16_t tagA, std::uint16_t tagB, double /*value*/,
                                 std::int64_t /*integer*/) {
    // The client's value is ignored: the write fetches the frequency from the first module of this
    // instance, keeps it for later reads and echoes it. It stays 0 when no module matches.
    double frequency = 0.0;
    if (node->instance >= 0) {
        const auto instance = static_cast<std::uint64_t>(node->instance);
        for (const auto& module : node->modules) {
            if (module && module->instanceIndex() == instance) {
                getModuleDouble(*module, kModuleDemodFreq, instance, frequency);
                break;
            }
        }
    }
    if (node->bytes.size() >= 8) {
        writeLE<double>(node->bytes.data(), frequency);
    }
    return echoDouble(device, node, tagA, tagB, frequency);
}

// --- RATE word

QXResult_enum DemodRateReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                std::uint16_t tagA, std::uint16_t tagB) {
    return answerDouble(device, node, tagA, tagB, demodRateOfDivider(shadowWord(*node)));
}

QXResult_enum DemodRateUpdateData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                  const std::uint8_t* data, std::uint32_t length) {
    std::uint32_t word = 0;
    if (!deliveredWord(data, length, word)) {
        return QX_ERROR_LENGTH;
    }
    RateWordNodes nodes;
    if (!rateWordNodes(device, *node, nodes)) {
        return QX_WARNING_NOT_HANDLED;
    }
    // The top 8 bits are the trigger and the low 24 the divider. A word of 0x00000400 means no
    // trigger, divider 1024 (1798.9 Sa/s) and a running stream.
    const std::uint32_t trigger = word >> 24;
    const std::uint32_t divider = word & kDemodNoStream;
    const std::uint32_t enable = divider != kDemodNoStream ? 1 : 0;
    // Read before the new trigger is stored, because the test on the divider below needs the
    // setting that applied until now.
    const std::uint32_t previousTrigger = shadowWord(*nodes.trigger);
    QXResult_enum result = QX_SUCCESS;
    if (trigger != previousTrigger) {
        storeWord(*nodes.trigger, trigger);
        result = notifyInteger(device, nodes.trigger, trigger);
        if (result != QX_SUCCESS) {
            return result;
        }
    }
    // While an edge trigger was armed the divider field says nothing about the rate, and the
    // stop divider never replaces the rate a client set.
    if ((previousTrigger & kEdgeTriggers) == 0 && divider != kDemodNoStream &&
        divider != shadowWord(*nodes.rate)) {
        storeWord(*nodes.rate, divider);
        result = notifyDouble(device, nodes.rate, demodRateOfDivider(divider));
        if (result != QX_SUCCESS) {
            return result;
        }
    }
    // ENABLE is not transmitted by itself; it is derived from whether the divider is the stop
    // divider.
    if (shadowWord(*nodes.enable) != enable) {
        storeWord(*nodes.enable, enable);
        result = notifyInteger(device, nodes.enable, enable);
    }
    return result;
}

QXResult_enum DemodRateWriteData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                 std::uint16_t tagA, std::uint16_t tagB, double value,
                                 std::int64_t /*integer*/) {
    RateWordNodes nodes;
    if (!rateWordNodes(device, *node, nodes)) {
        return QX_WARNING_NOT_HANDLED;
    }
    // A request for 1000 Sa/s gives divider 2048, and the echo below reports the 899.5 Sa/s that
    // results.
    const std::uint32_t divider = demodRateDivider(value);
    const std::uint32_t previous = shadowWord(*nodes.rate);
    QXResult_enum result = QX_SUCCESS;
    if (divider != previous) {
        // ENABLE follows only when the rate crosses between stopped and running: a rate of 0
        // switches it off, and the first real rate after that switches it on. A change from one
        // running rate to another leaves ENABLE as the client set it.
        if (previous == kDemodNoStream || divider == kDemodNoStream) {
            const std::uint32_t enable = divider != kDemodNoStream ? 1 : 0;
            if (shadowWord(*nodes.enable) != enable) {
                storeWord(*nodes.enable, enable);
                result = notifyInteger(device, nodes.enable, enable);
            }
        }
        // Rate and enable go out together, told or not: never a stream switched on without
        // its rate.
        storeWord(*nodes.rate, divider);
    }
    mark(device, nodes.rate);
    return result != QX_SUCCESS
               ? result
               : echoDouble(device, nodes.rate, tagA, tagB, demodRateOfDivider(divider));
}

// Joins the three shadow words into the register word. With divider 2048 and ENABLE on, trigger 0
// gives 0x00000800, trigger 0x10 gives 0x10000800, and trigger 1, an edge trigger, gives
// 0x01FFFFFF. If a node is missing, bytes is left as it was and false is returned.
bool DemodRateComposeWrite(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                           std::vector<std::uint8_t>& bytes) {
    RateWordNodes nodes;
    if (!rateWordNodes(device, *node, nodes)) {
        return false;
    }
    const std::uint32_t trigger = shadowWord(*nodes.trigger);
    const bool streams = (trigger & kEdgeTriggers) == 0 && shadowWord(*nodes.enable) != 0;
    const std::uint32_t divider =
        streams ? (shadowWord(*nodes.rate) & kDemodNoStream) : kDemodNoStream;
    bytes.resize(4);
    writeLE<std::uint32_t>(bytes.data(), (trigger << 24) | divider);
    return true;
}

QXResult_enum DemodRateSendWrite(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                 std::uint32_t address) {
    // Passes the composing function instead of finished bytes, so the word is built from the nodes
    // by the sender.
    return DeviceStateSendComposedWrite(device, node, address, DemodRateComposeWrite);
}

// --- TRIGGER

QXResult_enum DemodTriggerReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                   std::uint16_t tagA, std::uint16_t tagB) {
    // Limited to the 8 bits the trigger field has in the rate word.
    return answerInteger(device, node, tagA, tagB, std::min<std::uint32_t>(shadowWord(*node), 255));
}

QXResult_enum DemodTriggerWriteData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                    std::uint16_t tagA, std::uint16_t tagB, double /*value*/,
                                    std::int64_t integer) {
    RateWordNodes nodes;
    if (!rateWordNodes(device, *node, nodes)) {
        return QX_WARNING_NOT_HANDLED;
    }
    // A value of 300 becomes 255, as more than 8 bits would be lost in the shift when the word is
    // composed.
    const auto trigger = static_cast<std::uint32_t>(std::clamp<std::int64_t>(integer, 0, 255));
    if (trigger != shadowWord(*nodes.trigger)) {
        storeWord(*nodes.trigger, trigger);
    }
    // As with ENABLE, the change reaches the instrument through the rate word, so RATE is the node
    // to mark. It is marked even when the trigger did not change.
    mark(device, nodes.rate);
    return echoInteger(device, nodes.trigger, tagA, tagB, trigger);
}

// --- SINC

QXResult_enum DemodSincUpdateData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                  const std::uint8_t* data, std::uint32_t length) {
    const ShadowWordDelivery delivery = storeDeliveredWord(*node, data, length);
    if (!delivery.stored) {
        return delivery.result;
    }
    const std::uint32_t word = delivery.word;
    const std::uint32_t demod = instanceOf(*node);
    const std::int64_t on = word != 0 ? 1 : 0;
    if (demod < kTracked) {
        // Set before snapReported, which looks at this flag and would otherwise leave the
        // oscillator alone.
        device.deviceState->demodSincOn[demod] = static_cast<int>(on);
    }
    const QXResult_enum result = notifyInteger(device, node, on);
    UpdateDemodModuleEPs(device, node, kModuleDemodSinc, static_cast<double>(on), on);
    // Switching the filter off calls for no snap, so the oscillator stays at the frequency it has.
    // If both steps fail, the failed notification is the one returned.
    const QXResult_enum snapped = on != 0 ? snapReported(device, demod) : QX_SUCCESS;
    return result != QX_SUCCESS ? result : snapped;
}

QXResult_enum DemodSincWriteData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                 std::uint16_t tagA, std::uint16_t tagB, double /*value*/,
                                 std::int64_t integer) {
    const std::uint32_t on = integer != 0 ? 1 : 0;
    const std::uint32_t demod = instanceOf(*node);
    // Determined before the store, since the shadow word equals the new value afterwards. Writing
    // 1 while the filter is already on therefore does not snap the oscillator again.
    const bool changed = on != shadowWord(*node);
    if (changed) {
        storeWord(*node, on);
        if (demod < kTracked) {
            device.deviceState->demodSincOn[demod] = static_cast<int>(on);
        }
    }
    mark(device, node);
    // The modules and the oscillator follow the filter whether or not the echo finds room.
    const QXResult_enum result = echoInteger(device, node, tagA, tagB, on);
    UpdateDemodModuleEPs(device, node, kModuleDemodSinc, on, on);
    const QXResult_enum snapped =
        changed && on != 0 ? snapSelectedOscillator(device, demod) : QX_SUCCESS;
    return result != QX_SUCCESS ? result : snapped;
}

}  // namespace trlab
