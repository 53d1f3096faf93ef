#include "nodegroups/demodulators/demods.h"

#include <algorithm>
#include <span>
#include <vector>

#include "device/bringup/create_ep.h"
#include "device/bringup/group_roots.h"
#include "device/device_core.h"
#include "device/state/bool_callbacks.h"
#include "device/state/command_handling.h"
#include "device/state/device_poll.h"
#include "device/state/device_state.h"
#include "device/state/shadow_word.h"
#include "foundations/buffer_fifo.h"
#include "modules/handlers/kt5_demod_freq_handler.h"
#include "modules/module_calls.h"
#include "modules/module_list.h"
#include "modules/module_param_ids.h"
#include "nodegroups/demodulators/demod_encodings.h"
#include "nodegroups/demodulators/demod_sample_stream.h"
#include "nodegroups/demodulators/demod_settings.h"
#include "nodegroups/node_table.h"
#include "tree/value_record.h"

namespace trlab {
namespace {

// clang-format off
constexpr NodeOptionSpec kInputOptions[] = {
    {"Signal input 0", 0}, {"Signal input 1", 1}, {"Aux Input 0", 2},
    {"Aux Input 1", 3},    {"DIO 0", 4},          {"DIO 1", 5}};
// The values are filter orders as a client sees them, at 6 dB/oct per order. The register holds
// one less, so 24 dB/oct is client value 4 and register word 3.
constexpr NodeOptionSpec kSlopeOptions[] = {
    {"6 dB/oct slope", 1},  {"12 dB/oct slope", 2}, {"18 dB/oct slope", 3},
    {"24 dB/oct slope", 4}, {"30 dB/oct slope", 5}, {"36 dB/oct slope", 6},
    {"42 dB/oct slope", 7}, {"48 dB/oct slope", 8}};
constexpr NodeOptionSpec kStreamOptions[] = {{"Demodulator stream off", 0},
                                             {"Demodulator stream on", 1}};
constexpr NodeOptionSpec kSincOptions[] = {{"Sinc filtering disabled", 0},
                                           {"Sinc filtering enabled", 1}};
// Each value is a single bit and the third entry names its position, so options combine by adding.
// DIO0 rising edge or DIO1 falling edge, for example, is 1 + 8 = 9.
constexpr NodeOptionSpec kTriggerOptions[] = {
    {"DIO0 rising edge", 1, "b0"},  {"DIO0 falling edge", 2, "b1"},
    {"DIO1 rising edge", 4, "b2"},  {"DIO1 falling edge", 8, "b3"},
    {"DIO0 high", 16, "b4"},        {"DIO0 low", 32, "b5"},
    {"DIO1 high", 64, "b6"},        {"DIO1 low", 128, "b7"}};

// One demodulator, in the order its endpoints are made (TRIGGER before ENABLE; listing keeps
// that order). Range 0: the demodulator's eight setting words; range 1: two sample instances
// per demodulator.
enum DemodRow : std::size_t {
    // The enumerators index both kDemodRows and the vector buildNodeRows returns, so they must
    // stay in step with the table. A row inserted in one place only would wire callbacks to the
    // wrong endpoints.
    kInstanceRow, kADCSelectRow, kOrderRow, kTimeConstantRow, kRateRow, kTriggerRow, kEnableRow,
    kOscSelectRow, kHarmonicRow, kFreqRow, kPhaseShiftRow, kSincRow, kSampleRow,
};

// RATE, TRIGGER and ENABLE all sit at offset 12 because they share one register word. Only RATE
// claims its 4 bytes; the other two have size 0. FREQ names no range, as its value is computed and
// not read from a register. Kinds 82 and 88 are also looked up by number in refreshDemodsEPs, so
// renumbering them here means changing them there.
constexpr NodeRow kDemodRows[] = {
    {.level = 0, .naming = NodeNaming::kInstance, .order = 1, .kind = 81,
     .shortText = "Nodes of a single demodulator"},
    {.level = 1, .name = "ADCSELECT", .order = 1, .kind = 82, .setting = true, .read = "integer",
     .write = "integer", .unit = "Index", .from = intValue(0), .to = intValue(5),
     .options = &optionTable<kInputOptions>,
     .shortText = "Selects the index of the signal input for the demodulator.",
     .endpoint = true, .bytes = 4, .range = 0, .offset = 0, .size = 4},
    {.level = 1, .name = "ORDER", .order = 2, .kind = 83, .setting = true, .read = "integer",
     .write = "integer", .unit = "Order", .defaultValue = intValue(4), .from = intValue(1),
     .to = intValue(8), .options = &optionTable<kSlopeOptions>,
     .shortText = "Selects the order of the low-pass filter.", .endpoint = true, .bytes = 4,
     .range = 0, .offset = 4, .size = 4},
    {.level = 1, .name = "TIMECONSTANT", .order = 3, .kind = 84, .setting = true,
     .read = "double", .write = "double", .unit = "s", .precision = intValue(8),
     .defaultValue = doubleValue(0.010164),
     .shortText = "Sets the time constant of the low-pass filter.",
     .detailed = "The time constant is set for each stage of the low-pass filter. The total time "
                 "constant and bandwidth depends on the selected order.",
     .endpoint = true, .bytes = 4, .range = 0, .offset = 8, .size = 4},
    {.level = 1, .name = "RATE", .order = 4, .kind = 85, .setting = true, .read = "double",
     .write = "double", .unit = "Hz", .precision = intValue(6),
     .shortText = "The number of output values sent to the computer per second.",
     .endpoint = true, .bytes = 4, .range = 0, .offset = 12, .size = 4},
    {.level = 1, .name = "TRIGGER", .order = 6, .kind = 87, .setting = true, .read = "integer",
     .write = "integer", .unit = "bit-coded", .options = &optionTable<kTriggerOptions>,
     .shortText = "Sets the trigger- and gating-functionality of the demodulator.",
     .detailed = "The triggers are configured by the bits of an integer. When multiple "
                 "bits/triggers are set, they are or-ed. If trigger is set to 0 then "
                 "demodulator data is sent continuously.",
     .endpoint = true, .bytes = 4, .range = 0, .offset = 12, .size = 0},
    {.level = 1, .name = "ENABLE", .order = 5, .kind = 86, .setting = true, .read = "integer",
     .write = "integer", .unit = "Boolean", .defaultValue = intValue(0),
     .options = &optionTable<kStreamOptions>,
     .shortText = "Enables the demodulator data stream.", .endpoint = true, .bytes = 4,
     .range = 0, .offset = 12, .size = 0},
    {.level = 1, .name = "OSCSELECT", .order = 7, .kind = 88, .setting = true, .read = "integer",
     .write = "integer", .unit = "Index",
     .shortText = "Index of the oscillator used to demodulate the signal.", .endpoint = true,
     .bytes = 4, .range = 0, .offset = 16, .size = 4},
    {.level = 1, .name = "HARMONIC", .order = 8, .kind = 89, .setting = true, .read = "integer",
     .write = "integer", .unit = "Harmonic", .defaultValue = intValue(1), .from = intValue(1),
     .to = intValue(1023), .shortText = "The harmonic of the base frequency to be used.",
     .detailed = "Selecting 1 chooses the fundamental frequency.", .endpoint = true, .bytes = 4,
     .range = 0, .offset = 20, .size = 4},
    {.level = 1, .name = "FREQ", .order = 9, .kind = 90, .read = "double", .unit = "Hz",
     .precision = intValue(5), .defaultValue = doubleValue(1000000.0),
     .from = doubleValue(0.0), .to = doubleValue(100000000.0),
     .shortText = "Frequency to of the demodulator.", .endpoint = true, .bytes = 8},
    {.level = 1, .name = "PHASESHIFT", .order = 10, .kind = 91, .setting = true,
     .read = "double", .write = "double", .unit = "deg", .precision = intValue(4),
     .defaultValue = intValue(0), .from = intValue(-180), .to = intValue(180),
     .shortText = "The phase shift of the demodulator.", .endpoint = true, .bytes = 4,
     .range = 0, .offset = 24, .size = 4},
    {.level = 1, .name = "SINC", .order = 11, .kind = 92, .setting = true, .read = "integer",
     .write = "integer", .unit = "Boolean", .defaultValue = intValue(0),
     .options = &optionTable<kSincOptions>,
     .shortText = "Boolean value enabling Sinc filter functionality.", .endpoint = true,
     .bytes = 4, .range = 0, .offset = 28, .size = 4},
    {.level = 1, .name = "SAMPLE", .order = 12, .kind = 93, .read = "Demodulator sample",
     .stream = "Demodulator sample",
     .shortText = "Samples of the demodulator are given out at this node.", .endpoint = true,
     .bytes = 64, .range = 1, .offset = 0, .size = 40, .instancesPerUnit = 2},
};
// clang-format on

constexpr std::uint32_t kFirstRate = kDemodNoStream;
// Harmonic 1 in register form, where the harmonic is multiplied by 128.
constexpr std::uint32_t kFirstHarmonicWord = 128;

// Used for two things on feature versions 0 and 1: the fixed signal input, and the oscillator a
// demodulator starts with. Demodulators 3, 4, 5 and 7 get index 1 for both, and 0, 1, 2 and 6 get
// index 0.
bool fixedTo1(std::uint32_t n) {
    return n == 3 || n == 4 || n == 5 || n == 7;
}

// Register-backed setting: callbacks, initial shadow word, and the device is asked for its own.
void wireSetting(impl::DeviceCore& device, const DeviceStateEPNodePtr& ep, UpdateDataFunc update,
                 ReadDataFunc read, WriteNumberFunc write, std::uint32_t initial) {
    DeviceStateWireRegisterEP(*ep, std::move(update), std::move(read), std::move(write));
    storeWord(*ep, initial);
    DeviceStateRequestRead(device, ep->epId);
}

// Stores endpoint ids in the node's aux block as consecutive little-endian 32-bit integers, so the
// callbacks can find related nodes. Position carries the meaning: three ids make 12 bytes, with
// the second one at byte 4.
void setLinkAux(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                const std::vector<std::int32_t>& epIds) {
    std::vector<std::uint8_t> bytes(4 * epIds.size());
    for (std::size_t i = 0; i < epIds.size(); ++i) {
        writeLE<std::int32_t>(bytes.data() + 4 * i, epIds[i]);
    }
    DeviceStateEPNodeSetAux(device, node, static_cast<unsigned>(bytes.size()), bytes.data());
}

// Builds demodulator n; returns 0 or the failure of entering its second sample instance.
QXResult_enum buildDemodulator(impl::DeviceCore& device, DeviceStateNodeGroup* group,
                               const std::shared_ptr<TreeNode>& root, std::uint16_t version,
                               const std::shared_ptr<FeatureItem*[]>& items, std::uint32_t n) {
    DeviceState& state = *device.deviceState;
    // The module goes first, so that the endpoints made below attach it.
    const std::shared_ptr<Kt5DemodFreqHandler> module =
        installDeviceModule<Kt5DemodFreqHandler>(device, n);
    // The result has one entry per table row in table order, which is what lets the lookup below
    // use a DemodRow as its index.
    const std::vector<BuiltNodeRow> built =
        buildNodeRows(device, group, root, kDemodRows, items.get(), 2, static_cast<int>(n));
    auto ep = [&built](DemodRow row) { return built[row].ep; };

    const DeviceStateEPNodePtr adcSelect = ep(kADCSelectRow);
    std::uint32_t input;
    if (version >= 2) {
        // Demodulator n starts on input n as far as the inputs known now allow. With two signal
        // inputs and one instance each of AUXINS and DIOS the limit is 2 + 2 x 2 - 1 = 5, so
        // demodulators 6 and 7 start on input 5.
        input = static_cast<std::uint32_t>(std::min<std::int64_t>(n, demodInputLimit(device)));
        wireSetting(device, adcSelect, DemodADCSelectUpdateData, DemodADCSelectReadData,
                    DemodADCSelectWriteData, input);
    } else {
        input = fixedTo1(n) ? 1 : 0;
        wireSetting(device, adcSelect, DemodADCSelectFixedUpdateData, DemodADCSelectFixedReadData,
                    DemodADCSelectFixedWriteData, input);
    }
    UpdateDemodModuleEPs(device, adcSelect, kModuleDemodAdcSelect, input, input);
    items[0]->callback = DemodADCSelectItemHook;

    // Register word 0 means order 1, hence the 1 handed to the modules in the next step.
    wireSetting(device, ep(kOrderRow), DemodOrderUpdateData, DemodOrderReadData,
                DemodOrderWriteData, 0);
    UpdateDemodModuleEPs(device, ep(kOrderRow), kModuleDemodOrder, 1, 1);

    const std::uint32_t filter = demodTcToRegister(1.0);
    wireSetting(device, ep(kTimeConstantRow), DemodTimeConstantUpdateData,
                DemodTimeConstantReadData, DemodTimeConstantWriteData, filter);
    // The modules get the time constant decoded back from the word, not the 1.0 it was made from,
    // so they work with the same value a get on the node returns.
    UpdateDemodModuleEPs(device, ep(kTimeConstantRow), kModuleDemodTimeConstant,
                         demodRegisterToTc(filter), filter);

    const DeviceStateEPNodePtr rate = ep(kRateRow);
    // RATE is wired by hand and not through wireSetting, because that would ask for the device's
    // word straight away. The callbacks need the aux links to TRIGGER and ENABLE, so the read is
    // requested only at the end of this function.
    DeviceStateWireRegisterEP(*rate, DemodRateUpdateData, DemodRateReadData, DemodRateWriteData);
    rate->sendWrite = DemodRateSendWrite;
    rate->composeWrite = DemodRateComposeWrite;
    storeWord(*rate, kFirstRate);

    // TRIGGER and ENABLE get no update callback and no read request of their own. Their bits
    // travel in the RATE word, which RATE's callbacks compose and take in.
    const DeviceStateEPNodePtr trigger = ep(kTriggerRow);
    trigger->readData = DemodTriggerReadData;
    trigger->writeNumber = DemodTriggerWriteData;
    const DeviceStateEPNodePtr enable = ep(kEnableRow);
    enable->readData = BoolReadData;
    enable->writeNumber = DemodEnableWriteData;

    const DeviceStateEPNodePtr oscSelect = ep(kOscSelectRow);
    WriteNumberFunc oscWrite = DemodOscSelectWriteData;
    std::uint32_t osc;
    if (version == 3 && n >= 6) {
        oscWrite = DemodOscSelect67WriteData;
        osc = n;
    } else if (version <= 1) {
        oscWrite = DemodOscSelectTwoOscWriteData;
        osc = fixedTo1(n) ? 1 : 0;
    } else {
        // With 2 oscillators, demodulator 5 starts on min(5, 1) = 1. With none, the unsigned
        // subtraction wraps to the largest value and n wins; refreshDemodsEPs corrects the
        // selection once the oscillators have been created.
        osc = std::min(n, state.oscCount - 1);  // n while no oscillator is known yet
    }
    wireSetting(device, oscSelect, DemodOscSelectUpdateData, UInt32ReadData, oscWrite, osc);
    UpdateDemodModuleEPs(device, oscSelect, kModuleDemodOscSelect, osc, osc);
    // The device state keeps its own copy of the selection next to the shadow, so both have to be
    // set here.
    state.demodOscIndex[n] = osc < 8 ? static_cast<int>(osc) : -1;

    // Demodulators 6 and 7 get the narrower write, harmonics 1..2, on every feature version,
    // unlike OSCSELECT, whose special case for them applies to version 3 only.
    wireSetting(device, ep(kHarmonicRow), DemodHarmonicUpdateData, DemodHarmonicReadData,
                n == 6 || n == 7 ? DemodHarmonic67WriteData : DemodHarmonicWriteData,
                kFirstHarmonicWord);
    UpdateDemodModuleEPs(device, ep(kHarmonicRow), kModuleDemodHarmonic, kFirstHarmonicWord, 1);

    const DeviceStateEPNodePtr freq = ep(kFreqRow);
    freq->readData = DemodFreqReadData;
    freq->writeNumber = DemodFreqWriteData;
    // Asked for only after the modules have received the oscillator and harmonic start values. The
    // node has no register to read, so this fills its 8 bytes directly; 0.0 stands if the call
    // leaves the variable untouched.
    double frequency = 0.0;
    getModuleDouble(*module, kModuleDemodFreq, n, frequency);
    writeLE<double>(freq->bytes.data(), frequency);

    wireSetting(device, ep(kPhaseShiftRow), DemodPhaseShiftUpdateData, DemodPhaseShiftReadData,
                DemodPhaseShiftWriteData, 0);
    UpdateDemodModuleEPs(device, ep(kPhaseShiftRow), kModuleDemodPhaseShift, 0.0, 0);

    const DeviceStateEPNodePtr sinc = ep(kSincRow);
    wireSetting(device, sinc, DemodSincUpdateData, BoolReadData, DemodSincWriteData, 0);
    UpdateDemodModuleEPs(device, sinc, kModuleDemodSinc, 0.0, 0);
    // SINC links to OSCSELECT alone, since switching the filter on snaps the frequency of the
    // selected oscillator.
    setLinkAux(device, sinc, {oscSelect->epId});
    state.demodSincOn[n] = 0;

    // The row entered the sample at instance 2n; the device sends it at 2n + 1 as well.
    const DeviceStateEPNodePtr sample = ep(kSampleRow);
    // Demodulator 3, for example, owns sample instances 6 and 7, and both lead to the same node. A
    // failure here leaves the function before the stream is attached and before RATE, TRIGGER and
    // ENABLE are linked.
    const QXResult_enum result =
        DeviceStateEPNodeAddSubfeature(device, sample, static_cast<int>(2 * n + 1), 0);
    if (result != QX_SUCCESS) {
        return result;
    }
    DemodSampleAttachStream(device, sample, ep(kHarmonicRow));

    const std::vector<std::int32_t> links{rate->epId, trigger->epId, enable->epId};
    // All three nodes carry the same list in the same order, so a callback can use fixed positions
    // whichever of the three it was called for.
    setLinkAux(device, enable, links);
    setLinkAux(device, trigger, links);
    setLinkAux(device, rate, links);
    // Comes last on purpose: the answer is handled by RATE's update callback, which returns 0x4003
    // without the links set above.
    DeviceStateRequestRead(device, rate->epId);
    return QX_SUCCESS;
}

// Whether the node's register word is still to come from the device (its read was asked for
// and not answered): its shadow then holds only the builder's stand-in, which must not be
// written over the device's own setting.
bool awaitingDeviceWord(const DeviceStateEPNode& node) {
    return (node.flags & (kEPNodeReadWanted | kEPNodeReadRequested)) != 0;
}

}  // namespace

// Expects range 0 to hold the setting blocks and range 1 the samples, two per demodulator, so 8
// blocks need 16 sample instances; anything else is refused before the state is touched. The first
// demodulator that fails ends the build. Those already made stay, and demodCount keeps the full
// number.
QXResult_enum createDemodsEPs(impl::DeviceCore& device, DeviceStateNodeGroup* group,
                              const std::shared_ptr<TreeNode>& root, std::uint16_t version,
                              const std::shared_ptr<FeatureItem*[]>& items,
                              std::uint32_t rangeCount) {
    if (rangeCount != 2 || items[1]->count != 2 * items[0]->count) {
        return QX_ERROR_LENGTH;
    }
    DeviceState& state = *device.deviceState;
    // The per-demodulator arrays of the device state hold 8 entries.
    state.demodCount = FeatureInstancesToBuild("DEMODS", items[0]->count, 8);
    state.demodVersion = version;
    state.demodItemRow = FeatureMapItemIndex(&state.featureMap, items[0]);
    state.demodItemStride = items[0]->stride;
    state.demodItemLength = items[0]->length;
    for (std::uint32_t n = 0; n < state.demodCount; ++n) {
        const QXResult_enum result = buildDemodulator(device, group, root, version, items, n);
        if (result != QX_SUCCESS) {
            return result;
        }
    }
    return QX_SUCCESS;
}

// Brings input and oscillator selections back within limits after other node groups were created;
// createdKinds lists the kinds of those groups, and an empty list changes nothing. A selection
// that still fits is left alone, because any write would send its register again. The first
// failing write ends the pass. Since corrected nodes already hold the value they keep, a repeated
// call passes over them and goes on with the rest.
QXResult_enum refreshDemodsEPs(impl::DeviceCore& device, const std::shared_ptr<TreeNode>& root,
                               const std::shared_ptr<int[]>& createdKinds,
                               std::uint32_t createdCount) {
    const std::span<const int> created(createdKinds.get(), createdCount);
    const auto listed = [&](int kind) { return std::ranges::find(created, kind) != created.end(); };
    // Any of these three groups can move the highest selectable input, as demodInputLimit counts
    // instances of all of them.
    const bool inputs = listed(NodeDefs::KT5::SigIns::kind) ||
                        listed(NodeDefs::KT5::AuxIns::kind) || listed(NodeDefs::KT5::DIOs::kind);
    const bool oscs = listed(NodeDefs::KT5::Oscs::kind);
    DeviceStateEPNodes& nodes = device.deviceState->epNodes;
    // The settings are children of each demodulator node, not of the group's root.
    for (const std::shared_ptr<TreeNode>& demod : root->children()) {
        if (inputs) {
            DeviceStateEPNodePtr adc = DeviceStateEPNodesFindChild(nodes, demod, 82);
            // The node can be absent or not wired yet, for instance when fewer demodulators were
            // built than the tree has children.
            if (adc && adc->writeNumber && !awaitingDeviceWord(*adc)) {
                const std::int64_t kept = demodInputKept(device, *adc, shadowWord(*adc));
                if (kept != shadowWord(*adc)) {
                    // Goes through the node's own write callback so that shadow, register, client
                    // echo and modules change together, just as for a client's write but with no
                    // requester. On feature versions 0 and 1 the kept value is the fixed input,
                    // whatever the word says.
                    const QXResult_enum result =
                        adc->writeNumber(device, adc, 0, kNoRequester, 0.0, kept);
                    if (result != QX_SUCCESS) {
                        return result;
                    }
                }
            }
        }
        if (oscs) {
            DeviceStateEPNodePtr osc = DeviceStateEPNodesFindChild(nodes, demod, 88);
            if (osc && osc->writeNumber && !awaitingDeviceWord(*osc)) {
                // If OSCSELECT holds 5 and two oscillators exist, a version 2 demodulator keeps 1,
                // differs from its shadow and is rewritten. Demodulators 6 and 7 on version 3 keep
                // their own index instead.
                const std::uint32_t kept = demodOscKept(device, *osc, shadowWord(*osc));
                if (kept != shadowWord(*osc)) {
                    const QXResult_enum result =
                        osc->writeNumber(device, osc, 0, kNoRequester, 0.0, kept);
                    if (result != QX_SUCCESS) {
                        return result;
                    }
                }
            }
        }
    }
    return QX_SUCCESS;
}

// Searches direct children only and returns the first of the given kind that has an endpoint,
// looked up by its id. The result is an empty pointer when none matches, so callers must test it.
DeviceStateEPNodePtr DeviceStateEPNodesFindChild(DeviceStateEPNodes& nodes,
                                                 const std::shared_ptr<TreeNode>& parent,
                                                 NodeKind_enum kind) {
    for (const std::shared_ptr<TreeNode>& child : parent->children()) {
        if (child->kind() == kind && child->endpoint()) {
            return DeviceStateEPNodesGet(nodes, child->endpoint()->id);
        }
    }
    return {};
}

// Takes the description from the same table row the builder uses, so editing that row changes
// both. The same holds for the three functions below.
void describeHarmonicNode(TreeNode& node) {
    describeNodeRow(node, kDemodRows[kHarmonicRow]);
}

void describeTimeConstantNode(TreeNode& node) {
    describeNodeRow(node, kDemodRows[kTimeConstantRow]);
}

// This row gives no from, to or options, because the valid range depends on the number of
// oscillators and on the feature version.
void describeOscSelectNode(TreeNode& node) {
    describeNodeRow(node, kDemodRows[kOscSelectRow]);
}

void describeRateNode(TreeNode& node) {
    describeNodeRow(node, kDemodRows[kRateRow]);
}

}  // namespace trlab
