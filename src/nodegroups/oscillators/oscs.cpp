/*
 * Turns an oscillator's FREQ setting into a 64-bit frequency word and back. The word sits in the
 * endpoint's shadow bytes and is the one copy of the setting: reads are answered from it, client
 * writes and device deliveries replace it. Both of those paths then publish the frequency computed
 * from the new word and pass it to the attached modules through updateOscModuleEPs. createOscsEPs
 * must wire the three callbacks and seed the shadow first, so that a read before the device's
 * first report finds a usable value.
 */
#include "nodegroups/oscillators/oscs.h"

#include <vector>

#include "device/device_core.h"
#include "device/device_log.h"
#include "device/state/command_handling.h"
#include "device/state/device_poll.h"
#include "device/state/device_state.h"
#include "device/state/shadow_word.h"
#include "device/state/value_reply.h"
#include "foundations/buffer_fifo.h"
#include "modules/module_calls.h"
#include "modules/module_param_ids.h"
#include "nodegroups/node_table.h"
#include "nodegroups/oscillators/osc_freq_word.h"
#include "tree/value_record.h"

namespace trlab {
namespace {

// clang-format off
enum OscRow : std::size_t { kInstanceRow, kFreqRow };

// The rows stand in the order of OscRow, because createOscsEPs picks the FREQ endpoint out of the
// built rows with kFreqRow.
constexpr NodeRow kOscRows[] = {
    {.level = 0, .naming = NodeNaming::kInstance, .order = 1, .kind = 95,
     .shortText = "Nodes of an oscillator."},
    {.level = 1, .name = "FREQ", .order = 1, .kind = 96, .setting = true, .read = "double",
     .write = "double", .unit = "Hz", .precision = intValue(5),
     .defaultValue = doubleValue(1000000.0), .from = doubleValue(0.0),
     .to = doubleValue(100000000.0), .shortText = "Frequency to of the oscillator.",
     .endpoint = true, .bytes = 8, .range = 0, .offset = 0, .size = 8},
};
// clang-format on

// The frequency a new oscillator starts with until the device reports its own.
constexpr double kInitialFrequency = 100.0;

// An endpoint with fewer than 8 shadow bytes reads as word 0, which is 0 Hz; the size test keeps
// readLE inside the buffer.
std::uint64_t shadowFreqWord(const DeviceStateEPNode& node) {
    return node.bytes.size() >= 8 ? readLE<std::uint64_t>(node.bytes.data()) : 0;
}

// Leaves a buffer shorter than 8 bytes untouched; the FREQ row asks for exactly 8.
void storeFreqWord(DeviceStateEPNode& node, std::uint64_t word) {
    if (node.bytes.size() >= 8) {
        writeLE<std::uint64_t>(node.bytes.data(), word);
    }
}

}  // namespace

QXResult_enum createOscsEPs(impl::DeviceCore& device, DeviceStateNodeGroup* group,
                            const std::shared_ptr<TreeNode>& root, std::uint16_t version,
                            const std::shared_ptr<FeatureItem*[]>& items,
                            std::uint32_t rangeCount) {
    if (rangeCount != 1) {
        return QX_ERROR_LENGTH;
    }
    DeviceState& state = *device.deviceState;
    // The oscillator arrays of the device state hold 8 entries.
    state.oscCount = FeatureInstancesToBuild("OSCS", items[0]->count, 8);
    state.oscVersion = version;
    for (std::uint32_t i = 0; i < state.oscCount; ++i) {
        const std::vector<BuiltNodeRow> built = buildNodeRows(
            device, group, root, kOscRows, items.get(), rangeCount, static_cast<int>(i));
        const DeviceStateEPNodePtr& freq = built[kFreqRow].ep;
        DeviceStateWireRegisterEP(*freq, OscFreqUpdateData, OscFreqReadData, OscFreqWriteData);
        // Without a sinc snap, 100 Hz x 2^48 / 210e6 is 134035703.2, so the seed is word
        // 134035703.
        const std::uint64_t word = ToOscFreqWord(state, i, kInitialFrequency);
        storeFreqWord(*freq, word);
        // The modules get the frequency the word stands for, not the 100 Hz asked for, so they
        // agree with what a read returns.
        updateOscModuleEPs(freq, kModuleOscFreq, word, FromOscFreqWord(word));
        // The device's answer arrives in OscFreqUpdateData and replaces the seed if the two words
        // differ.
        DeviceStateRequestRead(device, freq->epId);
        state.oscFreqEPId[i] = freq->epId;
    }
    return QX_SUCCESS;
}

QXResult_enum OscFreqReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                              std::uint16_t tagA, std::uint16_t tagB) {
    return ReturnParamValueDouble(device.outputFifo, tagA, tagB, epIdOf(node),
                                  QX_REPLY_TO_REQUESTER, FromOscFreqWord(shadowFreqWord(*node)));
}

QXResult_enum OscFreqWriteData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                               std::uint16_t tagA, std::uint16_t tagB, double value,
                               std::int64_t /*integer*/) {
    // Without a sinc snap, 1 MHz gives 2^48 / 210 = 1340357031955.505 and so word 1340357031956.
    const std::uint64_t word = ToOscFreqWord(*device.deviceState, node->instanceIndex(), value);
    if (word != shadowFreqWord(*node)) {
        storeFreqWord(*node, word);
    }
    // Stands outside the comparison above, so a client can force a resend by writing the same
    // frequency again.
    DeviceStateEPNodeSetChanged(device.deviceState->epNodes, node);
    // Computed back from the word, so the echo shows the client any clamping, snapping and
    // rounding.
    const double frequency = FromOscFreqWord(word);
    const QXResult_enum result = ReturnParamValueDouble(device.outputFifo, tagA, tagB, epIdOf(node),
                                                        QX_REPLY_TO_SUBSCRIBERS, frequency);
    // The modules follow the frequency the register holds, whether or not the echo found room.
    updateOscModuleEPs(node, kModuleOscFreq, word, frequency);
    return result;
}

QXResult_enum OscFreqUpdateData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                const std::uint8_t* data, std::uint32_t length) {
    if (length < 8) {
        return QX_ERROR_LENGTH;
    }
    // Only the first 8 bytes are used; a longer delivery is accepted.
    const std::uint64_t word = readLE<std::uint64_t>(data);
    // Also ends the round trip of a client's write: the same word coming back from the device is
    // not published a second time.
    if (word == shadowFreqWord(*node)) {
        return QX_SUCCESS;
    }
    storeFreqWord(*node, word);
    const double frequency = FromOscFreqWord(word);
    const QXResult_enum result = ReturnParamValueDouble(
        device.outputFifo, 0, kNoRequester, epIdOf(node), QX_REPLY_TO_SUBSCRIBERS, frequency);
    updateOscModuleEPs(node, kModuleOscFreq, word, frequency);
    return result;
}

void updateOscModuleEPs(const DeviceStateEPNodePtr& node, int kind, std::uint64_t /*word*/,
                        double value) {
    if (node->instance < 0) {
        return;
    }
    const auto instance = static_cast<std::uint64_t>(node->instance);
    // A kind other than kModuleOscFreq changes no module; it logs one warning per attached module,
    // so nothing at all when none is attached.
    if (kind != kModuleOscFreq) {
        for (std::size_t i = 0; i < node->modules.size(); ++i) {
            deviceLog(logging::warning, "updateOscModuleEPs: No node kind recognized");
        }
        return;
    }
    setModulesDouble(node->modules, kind, instance, instance, value);
}

}  // namespace trlab
