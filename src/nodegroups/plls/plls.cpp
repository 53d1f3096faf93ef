/*
 * Builds the nodes of the PLLs from one constant table and later keeps their input selections
 * within the inputs that exist. createPLLsEPs records count and version in the device state,
 * replaces the "DEMODS67" item of an earlier pass and then walks the table once per PLL, skipping
 * rows that do not apply. Each leaf is created, given its callbacks and its starting shadow, and a
 * register-backed one then asks the device for its real word. refreshPLLsEPs works on the finished
 * tree and leaves alone a selection whose read is still pending. The row of the mapped item stays
 * in the device state between passes, so that the next one can remove it.
 */
#include "nodegroups/plls/plls.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "device/bringup/group_roots.h"
#include "device/device_core.h"
#include "device/device_log.h"
#include "device/state/bool_callbacks.h"
#include "device/state/command_handling.h"
#include "device/state/device_poll.h"
#include "device/state/device_state.h"
#include "device/state/shadow_word.h"
#include "nodegroups/demodulators/demod_encodings.h"
#include "nodegroups/demodulators/demod_settings.h"
#include "nodegroups/demodulators/demods.h"
#include "nodegroups/node_table.h"
#include "nodegroups/oscillators/oscs.h"
#include "nodegroups/plls/pll_encodings.h"
#include "nodegroups/plls/pll_settings.h"

namespace trlab {
namespace {

// Which PLLs get a leaf.
enum class BuiltWhen : std::uint8_t {
    kAlways,
    kFullVersion,  // feature versions 2 and 3
    kDemods67,     // PLLs 0 and 1, while the "DEMODS67" item exists
};

// What a leaf's shadow holds until the device answers.
enum class Initial : std::uint8_t {
    kWord,            // the row's word
    kFirstInput,      // input 0, or all ones when there is no input to select
    kTimeConstant1s,  // 1 s in the filter encoding
    kPGain0,          // gain 0 in the P encoding
    kOwnIndex,        // the PLL's index: its oscillator
    kDemodulator,     // the PLL's index + 6: its demodulator
    kNone,            // no shadow
};

// Register ranges of the table: the PLLs' own and the "DEMODS67" item.
constexpr int kPllRange = 0;
// These numbers are positions in the `ranges` array that createPLLsEPs fills, so the two must keep
// the same order.
constexpr int kDemods67Range = 1;

// One row of the table: the node's description together with its condition, callbacks and starting
// shadow. The defaults describe a register-backed leaf that each PLL gets and whose shadow starts
// at 0, so a row names only what differs.
struct PllLeaf {
    NodeRow row;
    BuiltWhen when = BuiltWhen::kAlways;
    // A null callback means the leaf has none of its own: ERROR and FREQDELTA give no write, and
    // the leaves without a register give no update.
    DemodUpdateFunc* update = nullptr;
    DemodReadFunc* read = nullptr;
    DemodWriteFunc* write = nullptr;
    // Register-backed: the poll writes and reads it, and the build asks for its register.
    bool backed = true;
    Initial initial = Initial::kWord;
    // Used with Initial::kWord: 1 for AUTOTIMECONSTANT and AUTOPID, 128 for HARMONIC, otherwise 0.
    // It is a register word and independent of the row's defaultValue: AUXAVG describes a default
    // of 8, yet its shadow starts at word 0 until the device answers.
    std::uint64_t word = 0;
};

// clang-format off
constexpr NodeOptionSpec kInputOptions[] = {
    {"Signal Input 1", 0}, {"Signal Input 2", 1}, {"Aux Input 1", 2},
    {"Aux Input 2", 3},    {"DIO 0", 4},          {"DIO 1", 5}};
constexpr NodeOptionSpec kAutoCenterOptions[] = {{"Auto-center off", 0}, {"Auto-center on", 1}};
constexpr NodeOptionSpec kEnableOptions[] = {{"PLL off", 0}, {"PLL on", 1}};
// These are the values a client sees, not register words. The node uses the inverted callbacks, so
// its starting word 1 goes with the default value 0; AUTOPID works the same way.
constexpr NodeOptionSpec kAutoTimeConstantOptions[] = {{"External time constant off", 0},
                                                       {"External time constant on", 1}};
constexpr NodeOptionSpec kAutoPIDOptions[] = {{"External PID off", 0}, {"External PID on", 1}};
// Each filter order adds 6 dB per octave, so the default order 4 is the 24 dB/oct entry. The
// values start at 1 because ORDER's range does.
constexpr NodeOptionSpec kSlopeOptions[] = {
    {"6 dB/oct slope", 1},  {"12 dB/oct slope", 2}, {"18 dB/oct slope", 3},
    {"24 dB/oct slope", 4}, {"30 dB/oct slope", 5}, {"36 dB/oct slope", 6},
    {"42 dB/oct slope", 7}, {"48 dB/oct slope", 8}};

// Shared by all PLLs and added without an endpoint: it only groups the leaves, which sit one level
// below. refreshPLLsEPs relies on this depth when it looks for ADCSELECT under each child of the
// root.
constexpr NodeRow kInstanceRow = {
    .level = 0, .naming = NodeNaming::kInstance, .order = 1, .kind = 132,
    .shortText = "Nodes of a PLL."};

// The leaves of one PLL in the order they are made (the order their EPIds and listings follow).
constexpr PllLeaf kPllLeaves[] = {
    {.row = {.level = 1, .name = "ADCSELECT", .order = 1, .kind = 133, .setting = true,
             .read = "integer", .write = "integer", .unit = "Index", .from = intValue(0),
             .to = intValue(5), .options = &optionTable<kInputOptions>,
             .shortText = "Selects an input for the PLL.", .endpoint = true, .bytes = 4,
             .range = kPllRange, .offset = 0, .size = 4},
     .update = PLLADCSelectUpdateData, .read = PLLADCSelectReadData,
     .write = PLLADCSelectWriteData, .initial = Initial::kFirstInput},
    {.row = {.level = 1, .name = "AUTOCENTER", .order = 2, .kind = 134, .setting = true,
             .read = "integer", .write = "integer", .unit = "Boolean",
             .defaultValue = intValue(0), .options = &optionTable<kAutoCenterOptions>,
             .shortText = "Switches auto-center.", .endpoint = true, .bytes = 4,
             .range = kPllRange, .offset = 28, .size = 4},
     .when = BuiltWhen::kFullVersion, .update = BoolUpdateData, .read = BoolReadData,
     .write = BoolWriteData},
    {.row = {.level = 1, .name = "FREQCENTER", .order = 3, .kind = 135, .setting = true,
             .read = "double", .write = "double", .unit = "Hz", .precision = intValue(5),
             .from = doubleValue(0.0), .to = doubleValue(100000000.0),
             .shortText = "Selects a center frequency.", .endpoint = true, .bytes = 8,
             .range = kPllRange, .offset = 4, .size = 8},
     .update = PLLFreqCenterUpdateData, .read = OscFreqReadData,
     .write = PLLFreqCenterWriteData},
    {.row = {.level = 1, .name = "RATE", .order = 19, .kind = 151, .read = "double",
             .unit = "Samples/s", .precision = intValue(4),
             .shortText = "Update rate information.", .endpoint = true, .bytes = 0,
             .range = kPllRange, .offset = 0, .size = 0},
     .read = PLLRateReadData, .write = PLLRateWriteData, .backed = false,
     .initial = Initial::kNone},
    {.row = {.level = 1, .name = "FREQRANGE", .order = 4, .kind = 136, .setting = true,
             .read = "double", .write = "double", .unit = "Hz", .precision = intValue(5),
             .from = doubleValue(0.0), .to = doubleValue(100000000.0),
             .shortText = "Selects a frequency range for the PLL.", .endpoint = true,
             .bytes = 8, .range = kPllRange, .offset = 12, .size = 8},
     .when = BuiltWhen::kFullVersion, .update = PLLFreqRangeUpdateData,
     .read = PLLFreqRangeReadData, .write = PLLFreqRangeWriteData},
    {.row = {.level = 1, .name = "ENABLE", .order = 5, .kind = 137, .setting = true,
             .read = "integer", .write = "integer", .unit = "Boolean",
             .defaultValue = intValue(0), .options = &optionTable<kEnableOptions>,
             .shortText = "Enables the PLL.", .endpoint = true, .bytes = 4,
             .range = kPllRange, .offset = 20, .size = 4},
     .update = PLLEnableUpdateData, .read = BoolReadData, .write = PLLEnableWriteData},
    {.row = {.level = 1, .name = "ERROR", .order = 6, .kind = 138, .read = "double",
             .stream = "double", .unit = "deg", .precision = intValue(3),
             .from = doubleValue(-180.0), .to = doubleValue(180.0),
             .shortText = "Error of the PLL.", .endpoint = true, .bytes = 4,
             .range = kPllRange, .offset = 24, .size = 4},
     .update = PLLErrorUpdateData, .read = PLLErrorReadData},
    {.row = {.level = 1, .name = "AUTOTIMECONSTANT", .order = 7, .kind = 139, .setting = true,
             .read = "integer", .write = "integer", .unit = "Boolean",
             .defaultValue = intValue(0), .options = &optionTable<kAutoTimeConstantOptions>,
             .shortText = "Switches external time constant control.", .endpoint = true,
             .bytes = 4, .range = kPllRange, .offset = 36, .size = 4},
     .when = BuiltWhen::kFullVersion, .update = InvertedBoolUpdateData,
     .read = InvertedBoolReadData, .write = InvertedBoolWriteData, .word = 1},
    {.row = {.level = 1, .name = "TIMECONSTANT", .order = 8, .kind = 140, .setting = true,
             .read = "double", .write = "double", .unit = "s", .precision = intValue(6),
             .defaultValue = doubleValue(0.0), .shortText = "The external time constant.",
             .endpoint = true, .bytes = 4, .range = kPllRange, .offset = 40, .size = 4},
     .when = BuiltWhen::kFullVersion, .update = PLLTimeConstantUpdateData,
     .read = DemodTimeConstantReadData, .write = PLLTimeConstantWriteData,
     .initial = Initial::kTimeConstant1s},
    {.row = {.level = 1, .name = "AUTOPID", .order = 9, .kind = 141, .setting = true,
             .read = "integer", .write = "integer", .unit = "Boolean",
             .defaultValue = intValue(0), .options = &optionTable<kAutoPIDOptions>,
             .shortText = "Switches external PID.", .endpoint = true, .bytes = 4,
             .range = kPllRange, .offset = 32, .size = 4},
     .when = BuiltWhen::kFullVersion, .update = InvertedBoolUpdateData,
     .read = InvertedBoolReadData, .write = InvertedBoolWriteData, .word = 1},
    {.row = {.level = 1, .name = "P", .order = 10, .kind = 142, .setting = true,
             .read = "double", .write = "double", .unit = "Hz/deg", .precision = intValue(2),
             .defaultValue = doubleValue(0.0), .from = doubleValue(-36458.33),
             .to = doubleValue(36458.33),
             .shortText = "Proportional gain of the PID controller.", .endpoint = true,
             .bytes = 4, .range = kPllRange, .offset = 44, .size = 4},
     .when = BuiltWhen::kFullVersion, .update = PLLPUpdateData, .read = PLLPReadData,
     .write = PLLPWriteData, .initial = Initial::kPGain0},
    {.row = {.level = 1, .name = "I", .order = 11, .kind = 143, .setting = true,
             .read = "double", .write = "double", .unit = "Hz^2/deg", .precision = intValue(2),
             .defaultValue = doubleValue(0.0), .from = doubleValue(-8198252.9),
             .to = doubleValue(8198190.35),
             .shortText = "Integral gain of the PID controller.", .endpoint = true, .bytes = 4,
             .range = kPllRange, .offset = 48, .size = 4},
     .when = BuiltWhen::kFullVersion, .update = PLLIUpdateData, .read = PLLIReadData,
     .write = PLLIWriteData},
    {.row = {.level = 1, .name = "D", .order = 12, .kind = 144, .setting = true,
             .read = "double", .write = "double", .unit = "1/deg", .precision = intValue(5),
             .defaultValue = doubleValue(0.0), .from = doubleValue(-0.00002),
             .to = doubleValue(0.00002), .shortText = "Derivative gain of the PID.",
             .endpoint = true, .bytes = 4, .range = kPllRange, .offset = 52, .size = 4},
     .when = BuiltWhen::kFullVersion, .update = PLLDUpdateData, .read = PLLDReadData,
     .write = PLLDWriteData},
    {.row = {.level = 1, .name = "FREQDELTA", .order = 13, .kind = 145, .read = "double",
             .unit = "Hz", .precision = intValue(5),
             .shortText = "Frequency deviation from center frequency.", .endpoint = true,
             .bytes = 8, .range = kPllRange, .offset = 56, .size = 8},
     .when = BuiltWhen::kFullVersion, .update = PLLFreqDeltaUpdateData,
     .read = PLLFreqDeltaReadData},
    {.row = {.level = 1, .name = "ADCTHRESHOLD", .order = 14, .kind = 146, .setting = true,
             .read = "integer", .write = "integer", .defaultValue = intValue(100),
             .from = intValue(-4096), .to = intValue(4095),
             .shortText = "Threshold for edge detection.",
             .detailed = "Full scale corresponds to -4096 and 4095.", .endpoint = true,
             .bytes = 4, .range = kPllRange, .offset = 64, .size = 4},
     .update = PLLADCThresholdUpdateData, .read = PLLADCThresholdReadData,
     .write = PLLADCThresholdWriteData},
    {.row = {.level = 1, .name = "AUXAVG", .order = 15, .kind = 147, .setting = true,
             .read = "integer", .write = "integer", .defaultValue = intValue(8),
             .from = intValue(0), .to = intValue(128),
             .shortText = "Delta frequency averaging control.", .endpoint = true, .bytes = 4,
             .range = kPllRange, .offset = 68, .size = 4},
     .when = BuiltWhen::kFullVersion, .update = PLLAuxAvgUpdateData,
     .read = PLLAuxAvgReadData, .write = PLLAuxAvgWriteData},
    {.row = {.level = 1, .name = "SETPOINT", .order = 16, .kind = 148, .setting = true,
             .read = "double", .write = "double", .unit = "deg", .precision = intValue(2),
             .defaultValue = intValue(0), .from = intValue(-180), .to = intValue(180),
             .shortText = "The setpoint in degrees of the PLL.", .endpoint = true, .bytes = 4,
             .range = kPllRange, .offset = 72, .size = 4},
     .when = BuiltWhen::kFullVersion, .update = PLLSetpointUpdateData,
     .read = PLLSetpointReadData, .write = PLLSetpointWriteData},
    {.row = {.level = 1, .name = "OSCSELECT", .order = 20, .kind = 152, .read = "integer",
             .unit = "Index", .shortText = "Index of the oscillator used.", .endpoint = true,
             .bytes = 4, .range = kNoRange, .size = 0},
     .read = UInt32ReadData, .backed = false, .initial = Initial::kOwnIndex},
    {.row = {.level = 1, .name = "DEMODSELECT", .order = 21, .kind = 153, .read = "integer",
             .unit = "Index", .shortText = "Source demodulator.", .endpoint = true, .bytes = 4,
             .range = kNoRange, .size = 0},
     .read = UInt32ReadData, .backed = false, .initial = Initial::kDemodulator},
    {.row = {.level = 1, .name = "HARMONIC", .order = 17, .kind = 149,
             .describeMore = describeHarmonicNode, .endpoint = true, .bytes = 4,
             .range = kDemods67Range, .offset = 20, .size = 4},
     .when = BuiltWhen::kDemods67, .update = DemodHarmonicUpdateData,
     .read = DemodHarmonicReadData, .write = DemodHarmonic67WriteData, .word = 128},
    {.row = {.level = 1, .name = "ORDER", .order = 18, .kind = 150, .setting = true,
             .read = "integer", .write = "integer", .unit = "Order",
             .defaultValue = intValue(4), .from = intValue(1), .to = intValue(8),
             .options = &optionTable<kSlopeOptions>,
             .shortText = "Selects the order of the low-pass filter.", .endpoint = true,
             .bytes = 4, .range = kDemods67Range, .offset = 4, .size = 4},
     .when = BuiltWhen::kDemods67, .update = DemodOrderUpdateData, .read = DemodOrderReadData,
     .write = DemodOrderWriteData},
};
// clang-format on

constexpr NodeKind_enum kADCSelectKind = 133;
// One block for each of demodulators 6 and 7. PLL 0 uses the first and PLL 1 the second, so PLLs
// from index 2 on get no HARMONIC and ORDER.
constexpr std::uint32_t kDemods67Blocks = 2;
// Serves twice: as the largest DEMODS count that still leaves demodulator 6 out, and as the
// distance from a PLL's index to its demodulator (PLL 1 uses demodulator 7).
constexpr std::uint32_t kDemodsOfOwnGroup = 6;
// Exactly eight characters without a terminating zero, so it must be compared by length and never
// passed to a C string function.
constexpr char kDemods67Name[8] = {'D', 'E', 'M', 'O', 'D', 'S', '6', '7'};

// The answer depends on the PLL as well as on the group, so PLLs of one device can differ: with
// the item present, PLL 1 gets HARMONIC and ORDER while PLL 2 does not.
bool isBuilt(BuiltWhen when, std::uint16_t version, std::uint32_t pll, bool demods67) {
    switch (when) {
        case BuiltWhen::kAlways:
            return true;
        case BuiltWhen::kFullVersion:
            // The same two versions on which PLLFreqCenterWriteData accepts a new frequency; a
            // change to one test needs the other checked too.
            return version == 2 || version == 3;
        case BuiltWhen::kDemods67:
            return demods67 && pll < kDemods67Blocks;
    }
    // Reached only by a value outside the enumeration, which no row of the table holds.
    return false;
}

// Gives the word in 64 bits whatever the register's size; storeInitial narrows it to fit the
// shadow.
std::uint64_t initialWord(impl::DeviceCore& device, const PllLeaf& leaf, std::uint32_t pll) {
    switch (leaf.initial) {
        // The result is either 0 or -1. The cast to 32 bits comes before the widening to the
        // return type, so -1 becomes 0xFFFFFFFF, the same word that PLLADCSelectWriteData stores
        // when there is no input.
        case Initial::kFirstInput:
            // min(0, inputs - 1): all ones when there is nothing to select.
            return static_cast<std::uint32_t>(std::min<std::int64_t>(0, pllInputLimit(device)));
        // The encoder that client writes use supplies the word, so the shadow decodes back to
        // about 1 s when it is read before the device answers.
        case Initial::kTimeConstant1s:
            return demodTcToRegister(1.0);
        // The word is asked of the encoder instead of being assumed to be 0, since P's format
        // carries a scale flag beside the mantissa. The conversion logs its steps at debug, so a
        // build can show them once for each P leaf.
        case Initial::kPGain0:
            return ToPGain(0.0);
        case Initial::kOwnIndex:
            return pll;
        case Initial::kDemodulator:
            return pll + kDemodsOfOwnGroup;
        // For kNone the word is never asked for, because buildLeaf returns earlier; the case is
        // listed to keep the switch complete.
        case Initial::kWord:
        case Initial::kNone:
            break;
    }
    return leaf.word;
}

// The shadow's size picks the store. FREQCENTER, FREQRANGE and FREQDELTA declare 8 bytes and need
// the wide one, as a 32-bit store would leave the upper half unset. The words of the 4-byte rows
// fit in 32 bits, so narrowing loses nothing.
void storeInitial(DeviceStateEPNode& node, std::uint64_t word) {
    if (node.bytes.size() >= 8) {
        writeLE<std::uint64_t>(node.bytes.data(), word);
    } else {
        storeWord(node, static_cast<std::uint32_t>(word));
    }
}

// Makes one leaf in a fixed order: the endpoint first, then its callbacks, then the shadow, and
// the read request last. By the time the device's word can arrive, the update callback is in place
// and the starting word can no longer overwrite it.
void buildLeaf(impl::DeviceCore& device, DeviceStateNodeGroup* group,
               const std::shared_ptr<TreeNode>& instance, const PllLeaf& leaf,
               FeatureItem* const* items, std::uint32_t itemCount, std::uint32_t pll) {
    // The PLL's index becomes the endpoint's instance, which updatePllModuleEPs later hands to the
    // modules as the sub-instance.
    const DeviceStateEPNodePtr ep =
        createNodeRowEP(device, group, instance, leaf.row, items, itemCount, static_cast<int>(pll));
    if (leaf.backed) {
        DeviceStateWireRegisterEP(*ep, leaf.update, leaf.read, leaf.write);
    } else {
        // RATE, OSCSELECT and DEMODSELECT have no register, so they are not wired for the poll. A
        // callback the row leaves out stays as the endpoint was created with it, as with the write
        // of the two index leaves.
        if (leaf.read != nullptr) {
            ep->readData = leaf.read;
        }
        if (leaf.write != nullptr) {
            ep->writeNumber = leaf.write;
        }
    }
    // RATE declares a shadow of 0 bytes, so nothing may be stored in it; its callbacks answer from
    // a constant.
    if (leaf.initial == Initial::kNone) {
        return;
    }
    // The word goes straight into the shadow and the node is not marked, so a starting value is
    // not sent to the device as if a client had set it.
    storeInitial(*ep, initialWord(device, leaf, pll));
    // The device's own word then replaces the starting one through the update callback. OSCSELECT
    // and DEMODSELECT have no register to read and keep their computed index.
    if (leaf.backed) {
        DeviceStateRequestRead(device, ep->epId);
    }
}

// Maps demodulators 6 and 7 for the PLLs when the DEMODS group leaves them out. Returns the
// item (null when there is none) through `item`; a non-zero result is the map's refusal.
QXResult_enum mapDemods67(impl::DeviceCore& device, FeatureItem*& item) {
    DeviceState& state = *device.deviceState;
    // Cleared first because two paths below return success without an item, and the caller tells
    // the cases apart by the null pointer alone.
    item = nullptr;
    // A negative row means that no DEMODS item is recorded, so there is nothing to look up.
    FeatureItem* demods = state.demodItemRow >= 0
                              ? FeatureMapGetItem(&state.featureMap, state.demodItemRow)
                              : nullptr;
    // The row is the one the demodulator builder recorded; a slot emptied since (or handed to
    // another range) is no DEMODS item.
    if (demods == nullptr || !demods->filled || demods->stride != state.demodItemStride ||
        demods->length != state.demodItemLength) {
        // Without the DEMODS feature there is no block to place demodulators 6 and 7 after.
        deviceLog(logging::info,
                  "No DEMODS Feature! The PLLs get no HARMONIC and ORDER of demodulators 6 and 7.");
        return QX_SUCCESS;
    }
    // Blocks follow each other at the stride, so demodulator 6 starts six strides after the base:
    // a base of 0x1000 and a stride of 0x80 would give 0x1300.
    const std::uint32_t demod6 = demods->base + 6 * demods->stride;
    deviceLog(logging::debug) << "GOT DEMODS Feature! demod6 baseaddress = 0x"
                              << logging::hexDigits(demod6, 8) << " (0x"
                              << logging::hexDigits(demods->base, 8) << ", cnt=" << demods->count
                              << ", modulo=" << demods->stride << ')';
    // A larger DEMODS group already covers demodulator 6, so no second item is laid over its
    // registers. This is a success with a null item, and the PLLs then get no HARMONIC and ORDER.
    if (demods->count > kDemodsOfOwnGroup) {
        return QX_SUCCESS;
    }
    // The new item takes over the stride and length of DEMODS, so the offsets in the HARMONIC and
    // ORDER rows count from the start of a demodulator's block. PLL n's block lies n strides after
    // demodulator 6.
    const QXResult_enum result =
        FeatureMapInsert(&state.featureMap, demod6, kDemods67Blocks, demods->stride,
                         state.demodItemLength, kDemods67Name, &item);
    // The pointer is cleared again so that a refused insert cannot leave the caller with something
    // that looks like an item.
    if (result != QX_SUCCESS) {
        item = nullptr;
        return result;
    }
    // The row is kept as an index in the device state, which createPLLsEPs uses on its next pass
    // to find and remove this item.
    state.demods67Row = FeatureMapItemIndex(&state.featureMap, item);
    deviceLog(logging::debug,
              "created DEMODS6/7 Feature! index = " + std::to_string(state.demods67Row));
    return QX_SUCCESS;
}

}  // namespace

// Creates the nodes of all PLLs for one pass over the feature list. A refusal from the map ends
// the pass before any node is added, but the count and version recorded by then stay, and the item
// of the previous pass is no longer tracked.
QXResult_enum createPLLsEPs(impl::DeviceCore& device, DeviceStateNodeGroup* group,
                            const std::shared_ptr<TreeNode>& root, std::uint16_t version,
                            const std::shared_ptr<FeatureItem*[]>& items,
                            std::uint32_t rangeCount) {
    // The table knows a single range of the PLLs' own, so any other number is refused before the
    // state is touched.
    if (rangeCount != 1) {
        return QX_ERROR_LENGTH;
    }
    DeviceState& state = *device.deviceState;
    // Both must be set before nodes are built: the count bounds the loop below, and FREQCENTER's
    // write callback consults the version for as long as the nodes live.
    state.pllCount = items[0]->count;
    state.pllFeatureVersion = version;
    // A new pass over the feature list replaces the item of the one before. Clearing the group
    // for this pass may already have emptied that row (HARMONIC and ORDER live in it), and the
    // map may since have handed the slot to a new range: only our own item is removed.
    if (state.demods67Row >= 0) {
        // The recorded row alone proves nothing, so the slot must exist, be filled and carry the
        // item's name before it is removed.
        const FeatureItem* old = FeatureMapGetItem(&state.featureMap, state.demods67Row);
        if (old != nullptr && old->filled && std::memcmp(old->name, kDemods67Name, 8) == 0) {
            FeatureMapRemove(&state.featureMap, state.demods67Row);
        }
        // Reset even when nothing was removed. mapDemods67 sets the row again only after a
        // successful insert, so a pass that maps nothing leaves no stale index behind.
        state.demods67Row = -1;
    }
    FeatureItem* demods67 = nullptr;
    // Comes after the removal, because the old item would otherwise still occupy the same
    // addresses when the DEMODS group has not moved.
    const QXResult_enum result = mapDemods67(device, demods67);
    if (result != QX_SUCCESS) {
        return result;
    }
    // Position 0 is the PLLs' own range and position 1 the demodulator item, as the table's range
    // numbers require.
    FeatureItem* const ranges[] = {items[0], demods67};
    // Without the item the count stops at 1, which keeps the null second entry out of use; isBuilt
    // skips the two rows that refer to it.
    const std::uint32_t rangesKnown = demods67 != nullptr ? 2 : 1;
    for (std::uint32_t pll = 0; pll < state.pllCount; ++pll) {
        const std::shared_ptr<TreeNode> instance = addNodeRow(root, kInstanceRow);
        for (const PllLeaf& leaf : kPllLeaves) {
            // A skipped row creates nothing. On version 1 without the item a PLL gets 8 leaves; on
            // version 2 with it, PLLs 0 and 1 get all 21 and later ones 19.
            if (isBuilt(leaf.when, version, pll, demods67 != nullptr)) {
                buildLeaf(device, group, instance, leaf, ranges, rangesKnown, pll);
            }
        }
    }
    return QX_SUCCESS;
}

// Brings the input selections back into range after other groups have been built. The instance
// counts in the device state must be up to date by then, since the limit is computed from them on
// each call.
QXResult_enum refreshPLLsEPs(impl::DeviceCore& device, const std::shared_ptr<TreeNode>& root,
                             const std::shared_ptr<int[]>& createdKinds,
                             std::uint32_t createdCount) {
    // The span only borrows the array, which the caller's shared pointer keeps alive during the
    // call.
    const std::span<const int> created(createdKinds.get(), createdCount);
    const auto listed = [&](int kind) { return std::ranges::find(created, kind) != created.end(); };
    // Only these three kinds enter pllInputLimit, so without one of them the limit has not moved
    // and the tree need not be walked.
    if (!listed(NodeDefs::KT5::SigIns::kind) && !listed(NodeDefs::KT5::AuxIns::kind) &&
        !listed(NodeDefs::KT5::DIOs::kind)) {
        return QX_SUCCESS;
    }
    DeviceStateEPNodes& nodes = device.deviceState->epNodes;
    // The selections are children of each PLL's node, not of the group's root.
    for (const std::shared_ptr<TreeNode>& pll : root->children()) {
        // The search starts at the PLL's own node and finds that PLL's selection; a null result is
        // skipped by the test below.
        const DeviceStateEPNodePtr adc = DeviceStateEPNodesFindChild(nodes, pll, kADCSelectKind);
        // Until the device has reported its word the shadow holds only the builder's stand-in,
        // which must not overwrite the device's setting; the update callback checks the word.
        if (!adc || (adc->flags & (kEPNodeReadWanted | kEPNodeReadRequested)) != 0) {
            continue;
        }
        const std::uint32_t kept = pllInputKept(device, shadowWord(*adc));
        // Equal means that the word is in range, or that there is no input at all and pllInputKept
        // left it unchanged. A limit that has grown changes nothing either, so a selection once
        // lowered stays where it is.
        if (kept == shadowWord(*adc)) {
            continue;
        }
        // Using the write callback stores the word, marks the register for sending and tells
        // subscribers in one step. If six inputs shrink to two, a selection of 5 is written as 1.
        const QXResult_enum result = PLLADCSelectWriteData(device, adc, 0, kNoRequester, 0.0, kept);
        // The first failure ends the walk. The selection just handled is already stored and
        // marked, as setInteger does both before it echoes, while the PLLs after it have not been
        // looked at.
        if (result != QX_SUCCESS) {
            return result;
        }
    }
    return QX_SUCCESS;
}

}  // namespace trlab
