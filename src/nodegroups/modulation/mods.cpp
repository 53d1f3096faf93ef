/*
 * Builds the MODS/n part of the node tree and ties it to the modulation handlers. Constant tables
 * describe the nodes, and two binding tables say which handler parameter stands behind which
 * setting. createModsEPs is the entry: it fixes the number of modulators, drops handlers and
 * sample slots beyond it, then has buildModulator make each modulator in turn. There the handler
 * comes first, then the endpoints with their callbacks and starting values, and last the table of
 * sibling endpoint ids, which can be handed out only once the endpoints in it exist.
 */
#include "nodegroups/modulation/mods.h"

#include <algorithm>
#include <array>
#include <vector>

#include "device/bringup/create_ep.h"
#include "device/device_core.h"
#include "device/state/command_handling.h"
#include "device/state/device_poll.h"
#include "device/state/shadow_word.h"
#include "modules/handlers/kt5_mod_handler.h"
#include "modules/handlers/mod_bessel_table.h"
#include "modules/handlers/mod_mode_encoding.h"
#include "modules/module_list.h"
#include "modules/module_param_ids.h"
#include "nodegroups/modulation/mods_raw_nodes.h"
#include "nodegroups/modulation/mods_settings.h"
#include "nodegroups/modulation/mods_siblings.h"
#include "nodegroups/node_table.h"
#include "tree/value_record.h"

namespace trlab {
namespace {

// clang-format off
constexpr NodeOptionSpec kModSwitchOptions[] = {{"Modulation Off", 0}, {"Modulation On", 1}};
// The values combine as bits: 1 is the first output, 2 the second, so 3 (1 | 2) is both and 0 is
// none.
constexpr NodeOptionSpec kOutputOptions[] = {
    {"none", 0}, {"1", 1}, {"2", 2}, {"1 and 2", 3}};
// These numbers differ from those of kRawModeOptions: amplitude modulation is 0 here and 1 there,
// frequency modulation 1 here and 3 there. A MODE value must not be stored as a RAWMODE value
// unchanged.
constexpr NodeOptionSpec kModeOptions[] = {
    {"Amplitude modulation", 0}, {"Frequency modulation", 1}, {"Manual", 2}};
constexpr NodeOptionSpec kPeakDeviationOptions[] = {
    {"Peak deviation off", 0}, {"Peak deviation on", 1}};
constexpr NodeOptionSpec kSidebandModeOptions[] = {{"Off", 0}, {"C + M", 1}, {"C - M", 2}};
// Inputs count from zero, so "Sig In 1" is value 0, unlike the outputs above, where output 1 is
// value 1.
constexpr NodeOptionSpec kCarrierInputOptions[] = {{"Sig In 1", 0}, {"Sig In 2", 1}};
constexpr NodeOptionSpec kSidebandInputOptions[] = {{"Sig In 1", 0}, {"Sig In 2", 1}};
// The value is the filter order itself and starts at 1, each order adding 6 dB/oct: the default of
// 4 gives 24 dB/oct. The keys must agree with the from and to limits (1 to 8) of the ORDER row.
constexpr NodeOptionSpec kCarrierOrderOptions[] = {
    {"6 dB/oct slope", 1},  {"12 dB/oct slope", 2}, {"18 dB/oct slope", 3},
    {"24 dB/oct slope", 4}, {"30 dB/oct slope", 5}, {"36 dB/oct slope", 6},
    {"42 dB/oct slope", 7}, {"48 dB/oct slope", 8}};
constexpr NodeOptionSpec kSidebandOrderOptions[] = {
    {"6 dB/oct slope", 1},  {"12 dB/oct slope", 2}, {"18 dB/oct slope", 3},
    {"24 dB/oct slope", 4}, {"30 dB/oct slope", 5}, {"36 dB/oct slope", 6},
    {"42 dB/oct slope", 7}, {"48 dB/oct slope", 8}};
constexpr NodeOptionSpec kCarrierStreamOptions[] = {
    {"Demodulator stream off", 0}, {"Demodulator stream on", 1}};
constexpr NodeOptionSpec kSidebandStreamOptions[] = {
    {"Demodulator stream off", 0}, {"Demodulator stream on", 1}};
// Has an off state of its own at 0, which the MODE setting lacks; there, switching off is left to
// ENABLE.
constexpr NodeOptionSpec kRawModeOptions[] = {
    {"Off", 0}, {"Amplitude modulation", 1}, {"Frequency demodulation", 2},
    {"Frequency modulation", 3}};
constexpr NodeOptionSpec kRawSidebandOptions[] = {{"Both", 0}, {"Upper", 1}, {"Lower", 2}};

// The raw views are for tools, not for listings.
void describeUnlisted(TreeNode& node) { node.setProperty("nolist", NodeProperty(true)); }

// These texts are shared by the carrier and the sideband rows, so a change of wording shows in
// both groups.
constexpr const char* kTimeConstantDetail =
    "The time constant is set for each stage of the low-pass filter. The total time constant "
    "and bandwidth depends on the selected order.";
constexpr const char* kAmplitudeShort = "Fraction of the output range added to the output signal.";
constexpr const char* kAmplitudeDetail =
    "Multiply this value with the range setting to obtain voltage in V.";
constexpr const char* kOscSelectShort = "Index of the oscillator used to demodulate the signal.";
constexpr const char* kHarmonicDetail = "Selecting 1 chooses the fundamental frequency.";

// Carries no name of its own, since the node is named as an instance. It has no endpoint either;
// the ones below it do.
constexpr NodeRow kInstanceRow = {
    .naming = NodeNaming::kInstance, .order = 1, .kind = 98,
    .shortText = "Nodes of a Modulator."};

// Below MODS/n, in the order the endpoints are made. Only RAWFMCOEFF covers register bytes:
// bytes 4 to 19 of the modulator's block; RAWMODE and RAWSIDEBAND are placed in the block
// without bytes. The other settings live in the handler.
enum ModRow : std::size_t {
    // The enumerators index the vector that buildNodeRows returns, so their order must be that of
    // kModRows. This is the order of making; the place among siblings is the separate order field,
    // by which ENABLE is 1 although it is made fourth.
    kRawModeRow, kRawSidebandRow, kRawFmCoeffRow,
    kEnableRow, kOutputRow, kFreqDevRow, kFreqDevEnableRow, kIndexRow, kModeRow,
    kCarrierRow, kCarrierInputRow, kCarrierOrderRow, kCarrierTimeConstantRow,
    kCarrierPhaseShiftRow, kCarrierOscSelectRow, kCarrierHarmonicRow, kCarrierAmplitudeRow,
    kCarrierEnableRow,
    // Only the group node is made from this row. What lies below it comes from kSidebandRows,
    // built once for each sideband under this node.
    kSidebandsRow,
    kModRowCount
};

// Rows of level 1 belong to the level 0 group before them, so the carrier settings must stay
// directly after CARRIER. The bytes field is the size of the shadow: 4 for the words and 8 for the
// doubles of the bound settings, which fillShadow relies on. ENABLE has 0 bytes and so gets
// callbacks of its own in buildModulator.
constexpr NodeRow kModRows[] = {
    {.level = 0, .name = "RAWMODE", .order = 11, .kind = 127, .read = "integer",
     .write = "integer", .defaultValue = intValue(0), .options = &optionTable<kRawModeOptions>,
     .describeMore = &describeUnlisted, .endpoint = true, .bytes = 0, .range = 0, .offset = 0,
     .size = 0},
    {.level = 0, .name = "RAWSIDEBAND", .order = 13, .kind = 129, .read = "integer",
     .write = "integer", .defaultValue = intValue(0),
     .options = &optionTable<kRawSidebandOptions>, .describeMore = &describeUnlisted,
     .endpoint = true, .bytes = 0, .range = 0, .offset = 0, .size = 0},
    {.level = 0, .name = "RAWFMCOEFF", .order = 12, .kind = 128, .read = "double",
     .write = "double", .precision = intValue(5), .defaultValue = doubleValue(0.0),
     .from = doubleValue(0.0), .to = doubleValue(12.56618), .describeMore = &describeUnlisted,
     .endpoint = true, .bytes = 16, .range = 0, .offset = 4, .size = 16},
    {.level = 0, .name = "ENABLE", .order = 1, .kind = 99, .setting = true, .read = "integer",
     .write = "integer", .unit = "Boolean", .defaultValue = intValue(0),
     .options = &optionTable<kModSwitchOptions>, .shortText = "Enables the modulation.",
     .endpoint = true, .bytes = 0},
    {.level = 0, .name = "OUTPUT", .order = 2, .kind = 100, .setting = true, .read = "integer",
     .write = "integer", .defaultValue = intValue(0), .options = &optionTable<kOutputOptions>,
     .shortText = "Modulation output.", .endpoint = true, .bytes = 4},
    {.level = 0, .name = "FREQDEV", .order = 5, .kind = 103, .setting = true, .read = "double",
     .write = "double", .unit = "Hz", .precision = intValue(6),
     .shortText = "In FM mode, set peak deviation value.", .endpoint = true, .bytes = 8},
    {.level = 0, .name = "FREQDEVENABLE", .order = 4, .kind = 102, .setting = true,
     .read = "integer", .write = "integer", .unit = "Boolean", .defaultValue = intValue(0),
     .options = &optionTable<kPeakDeviationOptions>,
     .shortText = "In FM mode, enable peak deviation.", .endpoint = true, .bytes = 4},
    {.level = 0, .name = "INDEX", .order = 6, .kind = 104, .setting = true, .read = "double",
     .write = "double", .unit = "", .precision = intValue(4),
     .shortText = "In FM mode, set modulation index value. The modulation index equals peak "
                  "deviation divided by modulation frequency.",
     .endpoint = true, .bytes = 8},
    {.level = 0, .name = "MODE", .order = 3, .kind = 101, .setting = true, .read = "integer",
     .write = "integer", .defaultValue = intValue(0), .options = &optionTable<kModeOptions>,
     .shortText = "Modulation mode.", .endpoint = true, .bytes = 4},
    {.level = 0, .name = "CARRIER", .order = 9, .kind = 107,
     .shortText = "Group of carrier nodes."},
    {.level = 1, .name = "INPUTSELECT", .order = 1, .kind = 108, .setting = true,
     .read = "integer", .write = "integer", .defaultValue = intValue(0),
     .options = &optionTable<kCarrierInputOptions>,
     .shortText = "Signal Input for the carrier demodulation.", .endpoint = true, .bytes = 4},
    {.level = 1, .name = "ORDER", .order = 2, .kind = 109, .setting = true, .read = "integer",
     .write = "integer", .unit = "Order", .defaultValue = intValue(4), .from = intValue(1),
     .to = intValue(8), .options = &optionTable<kCarrierOrderOptions>,
     .shortText = "Filter order for carrier demodulation.", .endpoint = true, .bytes = 4},
    {.level = 1, .name = "TIMECONSTANT", .order = 3, .kind = 110, .setting = true,
     .read = "double", .write = "double", .unit = "s", .precision = intValue(8),
     .shortText = "Sets the time constant of the carrier low-pass filter.",
     .detailed = kTimeConstantDetail, .endpoint = true, .bytes = 8},
    {.level = 1, .name = "PHASESHIFT", .order = 6, .kind = 113, .setting = true,
     .read = "double", .write = "double", .unit = "deg", .precision = intValue(4),
     .defaultValue = intValue(0), .from = intValue(-180), .to = intValue(180),
     .shortText = "The phase shift of the carrier demodulator.", .endpoint = true, .bytes = 8},
    {.level = 1, .name = "OSCSELECT", .order = 4, .kind = 111, .setting = true,
     .read = "integer", .write = "integer", .unit = "Index", .shortText = kOscSelectShort,
     .endpoint = true, .bytes = 4},
    {.level = 1, .name = "HARMONIC", .order = 5, .kind = 112, .setting = true,
     .read = "integer", .write = "integer", .unit = "Harmonic", .defaultValue = intValue(1),
     .from = intValue(1), .to = intValue(1023),
     .shortText = "Harmonic of the carrier frequency.", .detailed = kHarmonicDetail,
     .endpoint = true, .bytes = 4},
    {.level = 1, .name = "AMPLITUDE", .order = 8, .kind = 115, .setting = true,
     .read = "double", .write = "double", .unit = "Gain", .precision = intValue(4),
     .from = intValue(-1), .to = intValue(1), .shortText = kAmplitudeShort,
     .detailed = kAmplitudeDetail, .endpoint = true, .bytes = 8},
    {.level = 1, .name = "ENABLE", .order = 7, .kind = 114, .setting = true, .read = "integer",
     .write = "integer", .unit = "Boolean", .defaultValue = intValue(0),
     .options = &optionTable<kCarrierStreamOptions>,
     .shortText = "Enables the carrier data stream.", .endpoint = true, .bytes = 4},
    {.level = 0, .name = "SIDEBANDS", .order = 10, .kind = 116,
     .shortText = "Group of sideband nodes."},
};
// Checks the number of rows, not their order. Two swapped rows still compile, yet would give each
// endpoint the other's callbacks and handler parameter, so a new row goes in at the same place in
// the enum and the table.
static_assert(std::size(kModRows) == kModRowCount);

// One sideband SIDEBANDS/m; its endpoints carry the sideband index as their instance.
enum SidebandRow : std::size_t {
    // Indexes the rows built for one sideband, in the order of kSidebandRows. The same values
    // serve both sidebands because each has its own vector of built rows.
    kSidebandInstanceRow, kSidebandModeRow, kSidebandInputRow, kSidebandOrderRow,
    kSidebandTimeConstantRow, kSidebandPhaseShiftRow, kSidebandOscSelectRow,
    kSidebandHarmonicRow, kSidebandAmplitudeRow, kSidebandEnableRow, kSidebandRowCount
};

// Unlike in kModRows, the instance node is itself the first row, so the settings stand at level 1.
// The number passed to buildNodeRows is the sideband index m, not the modulator's, which callbacks
// must not confuse.
constexpr NodeRow kSidebandRows[] = {
    {.level = 0, .naming = NodeNaming::kInstance, .order = 1, .kind = 117},
    {.level = 1, .name = "MODE", .order = 1, .kind = 118, .setting = true, .read = "integer",
     .write = "integer", .defaultValue = intValue(0),
     .options = &optionTable<kSidebandModeOptions>, .shortText = "Sideband selector.",
     .endpoint = true, .bytes = 4},
    {.level = 1, .name = "INPUTSELECT", .order = 2, .kind = 119, .setting = true,
     .read = "integer", .write = "integer", .defaultValue = intValue(0),
     .options = &optionTable<kSidebandInputOptions>,
     .shortText = "Signal Input for the sideband demodulation.", .endpoint = true, .bytes = 4},
    {.level = 1, .name = "ORDER", .order = 3, .kind = 120, .setting = true, .read = "integer",
     .write = "integer", .unit = "Order", .defaultValue = intValue(4), .from = intValue(1),
     .to = intValue(8), .options = &optionTable<kSidebandOrderOptions>,
     .shortText = "Filter order for sideband demodulation.", .endpoint = true, .bytes = 4},
    {.level = 1, .name = "TIMECONSTANT", .order = 4, .kind = 121, .setting = true,
     .read = "double", .write = "double", .unit = "s", .precision = intValue(8),
     .shortText = "Sets the time constant of the sideband low-pass filter.",
     .detailed = kTimeConstantDetail, .endpoint = true, .bytes = 8},
    {.level = 1, .name = "PHASESHIFT", .order = 7, .kind = 124, .setting = true,
     .read = "double", .write = "double", .unit = "deg", .precision = intValue(4),
     .defaultValue = intValue(0), .from = intValue(-180), .to = intValue(180),
     .shortText = "The phase shift of the sideband demodulator.", .endpoint = true, .bytes = 8},
    {.level = 1, .name = "OSCSELECT", .order = 5, .kind = 122, .setting = true,
     .read = "integer", .write = "integer", .unit = "Index", .shortText = kOscSelectShort,
     .endpoint = true, .bytes = 4},
    {.level = 1, .name = "HARMONIC", .order = 6, .kind = 123, .setting = true,
     .read = "integer", .write = "integer", .unit = "Harmonic", .defaultValue = intValue(1),
     .from = intValue(1), .to = intValue(1023),
     .shortText = "Harmonic of the sideband frequency.", .detailed = kHarmonicDetail,
     .endpoint = true, .bytes = 4},
    {.level = 1, .name = "AMPLITUDE", .order = 9, .kind = 126, .setting = true,
     .read = "double", .write = "double", .unit = "Gain", .precision = intValue(4),
     .from = intValue(-1), .to = intValue(1), .shortText = kAmplitudeShort,
     .detailed = kAmplitudeDetail, .endpoint = true, .bytes = 8},
    {.level = 1, .name = "ENABLE", .order = 8, .kind = 125, .setting = true, .read = "integer",
     .write = "integer", .unit = "Boolean", .defaultValue = intValue(0),
     .options = &optionTable<kSidebandStreamOptions>,
     .shortText = "Enables the sideband data stream.", .endpoint = true, .bytes = 4},
};
// As above, this covers the count alone; the order has to be kept by hand.
static_assert(std::size(kSidebandRows) == kSidebandRowCount);

// Kept out of kModRows because it is made last, after the sibling ids are handed out, and takes no
// part in them. Its 208 bytes are a shadow only: with size 0 it covers no register bytes.
constexpr NodeRow kSampleRow = {
    .name = "SAMPLE", .order = 14, .kind = 130, .read = "Demodulator sample",
    .stream = "Demodulator sample", .shortText = "Modulation Samples.", .endpoint = true,
    .bytes = 208, .range = 0, .offset = 0, .size = 0};

// clang-format on

using B = ModsSettingBinding;

// How each handler-backed endpoint of MODS/n and CARRIER talks to the handler, by row.
struct ModBindingRow {
    // Position in the vector built from kModRows; it must name a row with an endpoint, as the
    // binding is applied to that endpoint unchecked.
    ModRow row;
    // Holds, in order, the handler parameter, its type, whether it belongs to a sideband, and how
    // siblings are republished after a write. The type must suit the row's bytes: kDouble needs 8,
    // the other two are stored as a word.
    ModsSettingBinding binding;
    std::uint32_t slot;  // sibling-table slot, kModsSiblingSlots when none
};

// Here a row has a sibling slot exactly when it names a republish kind: FREQDEV, INDEX and MODE.
// The first two depend on each other, since the index is the peak deviation divided by the
// modulation frequency: at 500 Hz, a deviation of 1000 Hz goes with an index of 2. ENABLE and the
// RAW nodes are missing because buildModulator gives them their callbacks directly.
constexpr ModBindingRow kModBindings[] = {
    {kOutputRow, {kModuleModOutput, B::kInteger}, kModsSiblingSlots},
    {kFreqDevRow,
     {kModuleModFreqDev, B::kDouble, false, B::kRepublishBeforeEcho},
     kModsSlotFreqDev},
    {kFreqDevEnableRow, {kModuleModFreqDevEnable, B::kBool}, kModsSiblingSlots},
    {kIndexRow, {kModuleModIndex, B::kDouble, false, B::kRepublishBeforeEcho}, kModsSlotIndex},
    {kModeRow, {kModuleModMode, B::kInteger, false, B::kRepublishRecomputeAfter}, kModsSlotMode},
    {kCarrierInputRow, {kModuleModCarrierInputSelect, B::kInteger}, kModsSiblingSlots},
    {kCarrierOrderRow, {kModuleModCarrierOrder, B::kInteger}, kModsSiblingSlots},
    {kCarrierTimeConstantRow, {kModuleModCarrierTimeConstant, B::kDouble}, kModsSiblingSlots},
    {kCarrierPhaseShiftRow, {kModuleModCarrierPhaseShift, B::kDouble}, kModsSiblingSlots},
    {kCarrierOscSelectRow, {kModuleModCarrierOscSelect, B::kInteger}, kModsSiblingSlots},
    {kCarrierHarmonicRow, {kModuleModCarrierHarmonic, B::kInteger}, kModsSiblingSlots},
    {kCarrierAmplitudeRow, {kModuleModCarrierAmplitude, B::kDouble}, kModsSiblingSlots},
    {kCarrierEnableRow, {kModuleModCarrierEnable, B::kBool}, kModsSiblingSlots},
};

struct SidebandBindingRow {
    SidebandRow row;
    ModsSettingBinding binding;
    // The slots must therefore be laid out in pairs, sideband 0 directly followed by sideband 1,
    // for the sum slot + m to find the right one.
    std::uint32_t slot;  // slot of sideband 0; sideband 1 takes the next
};

// Each row is marked as belonging to a sideband and has a slot, so the loop that uses the table
// needs no test for a missing one. ENABLE alone asks for a recompute; the others republish after
// the echo. The sideband MODE is not listed, as it has its own write callback.
constexpr SidebandBindingRow kSidebandBindings[] = {
    {kSidebandInputRow,
     {kModuleModSidebandInputSelect, B::kInteger, true, B::kRepublishAfterEcho},
     kModsSlotSidebandInputSelect},
    {kSidebandOrderRow,
     {kModuleModSidebandOrder, B::kInteger, true, B::kRepublishAfterEcho},
     kModsSlotSidebandOrder},
    {kSidebandTimeConstantRow,
     {kModuleModSidebandTimeConstant, B::kDouble, true, B::kRepublishAfterEcho},
     kModsSlotSidebandTimeConstant},
    {kSidebandPhaseShiftRow,
     {kModuleModSidebandPhaseShift, B::kDouble, true, B::kRepublishAfterEcho},
     kModsSlotSidebandPhaseShift},
    {kSidebandOscSelectRow,
     {kModuleModSidebandOscSelect, B::kInteger, true, B::kRepublishAfterEcho},
     kModsSlotSidebandOscSelect},
    {kSidebandHarmonicRow,
     {kModuleModSidebandHarmonic, B::kInteger, true, B::kRepublishAfterEcho},
     kModsSlotSidebandHarmonic},
    {kSidebandAmplitudeRow,
     {kModuleModSidebandAmplitude, B::kDouble, true, B::kRepublishAfterEcho},
     kModsSlotSidebandAmplitude},
    {kSidebandEnableRow,
     {kModuleModSidebandEnable, B::kBool, true, B::kRepublishRecomputeAfter},
     kModsSlotSidebandEnable},
};

// Puts the handler in the endpoint's module list unless it followed the endpoint's path.
void attachHandler(const DeviceStateEPNodePtr& ep, const std::shared_ptr<Kt5ModHandler>& handler) {
    // Compares the pointers, so only this very handler counts as present. Without the test, an
    // endpoint that already took it from its path would list it twice.
    if (std::find(ep->modules.begin(), ep->modules.end(), handler) == ep->modules.end()) {
        ep->modules.push_back(handler);
    }
}

// The handler's value of a setting as the shadow holds it.
void fillShadow(const DeviceStateEPNodePtr& ep, Kt5ModHandler& handler,
                const ModsSettingBinding& binding, std::uint64_t sideband) {
    // The binding's type picks the getter, and the value is the second member of the pair it
    // returns. The sideband argument is 0 for settings of the modulator itself.
    switch (binding.type) {
        case B::kDouble:
            // Eight bytes are written, so a shorter shadow is left as it is rather than overrun.
            if (ep->bytes.size() >= sizeof(double)) {
                writeLE<double>(ep->bytes.data(),
                                handler.getParamDouble(binding.kind, sideband).second);
            }
            break;
        case B::kInteger:
            // The handler's 64-bit integer is cut to its low 32 bits, the width of the shadow
            // word; -1 would become 0xFFFFFFFF.
            storeWord(*ep, static_cast<std::uint32_t>(
                               handler.getParamInt64(binding.kind, sideband).second));
            break;
        case B::kBool:
            // A switch is held as a whole word of exactly 1 or 0, as its option table expects.
            storeWord(*ep, handler.getParamBool(binding.kind, sideband).second ? 1u : 0u);
            break;
    }
}

void setAuxIds(impl::DeviceCore& device, const DeviceStateEPNodePtr& ep,
               std::span<const std::int32_t> ids) {
    // The length is given in bytes, four for each id, so three ids make 12.
    DeviceStateEPNodeSetAux(device, ep, static_cast<unsigned>(4 * ids.size()), ids.data());
}

// Makes one modulator: handler, rows of MODS/n and CARRIER, both sidebands, sibling ids, then
// SAMPLE. The order matters, as each step uses what the one before left: the endpoints take the
// handler, the sibling table takes the endpoints' ids. n is the instance of the handler as well as
// of the endpoints.
void buildModulator(impl::DeviceCore& device, DeviceStateNodeGroup* group,
                    const std::shared_ptr<TreeNode>& root, FeatureItem* const* items,
                    std::uint32_t n) {
    DeviceState& state = *device.deviceState;
    const int unit = static_cast<int>(n);
    const std::shared_ptr<TreeNode> modulator = addNodeRow(root, kInstanceRow);
    // Made before the endpoints, so that those on its paths take it.
    const std::shared_ptr<Kt5ModHandler> handler = installDeviceModule<Kt5ModHandler>(device, n);

    // One entry for each row, groups included, so that a ModRow value can index it directly.
    const std::vector<BuiltNodeRow> built =
        buildNodeRows(device, group, modulator, kModRows, items, 1, unit);
    std::array<std::int32_t, kModsSiblingSlots> siblings;
    // -1 stands for a slot without an endpoint. Starting from it keeps an unfilled slot from being
    // taken for endpoint 0 or holding a random id.
    siblings.fill(-1);

    const DeviceStateEPNodePtr& rawMode = built[kRawModeRow].ep;
    const DeviceStateEPNodePtr& rawSideband = built[kRawSidebandRow].ep;
    const DeviceStateEPNodePtr& fmCoeff = built[kRawFmCoeffRow].ep;
    rawMode->readData = ModsRawModeReadData;
    rawMode->writeNumber = ModsRawModeWriteData;
    rawSideband->readData = ModsRawSidebandReadData;
    rawSideband->writeNumber = ModsRawSidebandWriteData;
    fmCoeff->readData = ModsRawFMCoeffReadData;
    fmCoeff->writeNumber = ModsRawFMCoeffWriteData;
    // RAWFMCOEFF alone gets these three further callbacks, because it alone covers register bytes:
    // its values must travel to and from the device, while RAWMODE and RAWSIDEBAND need only their
    // read and write callbacks here.
    fmCoeff->updateData = ModsRawFMCoeffUpdateData;
    fmCoeff->sendWrite = DeviceStateSendWrite;
    fmCoeff->sendRead = DeviceStateSendReadRequest;
    // Asks for the present register content, as this shadow is not filled from the handler like
    // those of the settings. It comes after the callbacks are set, so that the request and its
    // answer find them in place.
    DeviceStateRequestRead(device, fmCoeff->epId);
    // The raw endpoints get this short table of their own, in this order: coefficients, mode,
    // sideband. The order is a contract with the callbacks that read it.
    const std::int32_t rawSiblings[kModsRawSiblingSlots] = {fmCoeff->epId, rawMode->epId,
                                                            rawSideband->epId};
    for (const DeviceStateEPNodePtr& ep : {rawMode, rawSideband, fmCoeff}) {
        attachHandler(ep, handler);
        setAuxIds(device, ep, rawSiblings);
    }
    // The raw ids go into the full table too, so that the settings can reach the raw views as well
    // as each other.
    siblings[kModsSlotRawMode] = rawMode->epId;
    siblings[kModsSlotRawFmCoeff] = fmCoeff->epId;
    siblings[kModsSlotRawSideband] = rawSideband->epId;

    // Bound by hand, since ENABLE has no shadow bytes to fill and so does not fit the binding loop
    // below.
    const DeviceStateEPNodePtr& enable = built[kEnableRow].ep;
    enable->readData = ModsEnableReadData;
    enable->writeNumber = ModsEnableWriteData;
    attachHandler(enable, handler);
    siblings[kModsSlotEnable] = enable->epId;
    for (const ModBindingRow& b : kModBindings) {
        const DeviceStateEPNodePtr& ep = built[b.row].ep;
        bindModsSetting(ep, b.binding);
        attachHandler(ep, handler);
        // Gives the shadow the handler's value from the start, so that the two agree before any
        // client has written the setting.
        fillShadow(ep, *handler, b.binding, 0);
        // kModsSiblingSlots means no slot and is one past the end of the array, so storing there
        // would write out of bounds.
        if (b.slot < kModsSiblingSlots) {
            siblings[b.slot] = ep->epId;
        }
    }

    // Each pass builds the full set of sideband rows again under the same SIDEBANDS node, with m
    // as the instance, and fills the m-th slot of each pair.
    for (std::uint32_t m = 0; m < 2; ++m) {
        const std::vector<BuiltNodeRow> sideband = buildNodeRows(
            device, group, built[kSidebandsRow].node, kSidebandRows, items, 1, static_cast<int>(m));
        const DeviceStateEPNodePtr& mode = sideband[kSidebandModeRow].ep;
        // Reads are served from the shadow word, so the word must be filled from the handler here,
        // or a get before the first write would not show the handler's mode.
        mode->readData = ShadowWordReadData;
        mode->writeNumber = ModsSidebandModeWriteData;
        attachHandler(mode, handler);
        storeWord(*mode, static_cast<std::uint32_t>(
                             handler->getParamInt64(kModuleModSidebandMode, m).second));
        siblings[kModsSlotSidebandMode + m] = mode->epId;
        for (const SidebandBindingRow& b : kSidebandBindings) {
            const DeviceStateEPNodePtr& ep = sideband[b.row].ep;
            bindModsSetting(ep, b.binding);
            attachHandler(ep, handler);
            fillShadow(ep, *handler, b.binding, m);
            // For m = 1 this is the slot after the one named in the table, which keeps the
            // sidebands' ids apart.
            siblings[b.slot + m] = ep->epId;
        }
    }

    // A separate pass, because only now are the ids of both sidebands known; an endpoint given the
    // table earlier would hold -1 for those made after it. It begins at kModsSlotEnable, not at 0,
    // as the raw endpoints have had their own shorter table above.
    for (std::uint32_t slot = kModsSlotEnable; slot < kModsSiblingSlots; ++slot) {
        // A slot whose id finds no endpoint is skipped.
        if (const DeviceStateEPNodePtr ep = DeviceStateEPNodesGet(state.epNodes, siblings[slot])) {
            setAuxIds(device, ep, siblings);
        }
    }

    const DeviceStateEPNodePtr sample =
        createNodeRowEP(device, group, modulator, kSampleRow, items, 1, unit);
    DeviceStateEPNodeBuffer(device, sample, QX_VALUE_TYPE_DEMOD_SAMPLE);
    sample->readData = ModsSampleReadData;
    // Guards the two arrays, which have kModModeRowSlots entries. The recorded id is how the
    // demodulator samples find the endpoint to collect a modulation result for, and the row starts
    // again at 0 with the new endpoint.
    if (n < kModModeRowSlots) {
        state.modSampleEPId[n] = sample->epId;
        state.modModeRow[n] = 0;
    }
}

// A rebuild (the feature list was processed again) replaces the handlers of the modulators
// it builds in place; those of modulators the new list no longer announces must go too, or
// an enabled one would go on writing DEMODS and SIGOUTS with no MODS/n/ENABLE left to stop
// it.
void dropModHandlersFrom(impl::DeviceCore& device, std::uint32_t count) {
    std::erase_if(device.modules, [count](const std::shared_ptr<DeviceModule>& module) {
        // The type is tested as well as the index because the list holds modules of other kinds,
        // which may have the same instance numbers. With a count of 1, the handler of modulator 0
        // stays and that of modulator 1 goes; a count of 0 removes them all. Empty entries are
        // passed over.
        return module && module->getModuleType() == "KT5mod" && module->instanceIndex() >= count;
    });
}

}  // namespace

// Can run again on the same device when the feature list is processed anew, so it also clears what
// an earlier, longer list left behind. Returns QX_SUCCESS even when no modulator is to be built.
QXResult_enum createModsEPs(impl::DeviceCore& device, DeviceStateNodeGroup* group,
                            const std::shared_ptr<TreeNode>& root, std::uint16_t /*version*/,
                            const std::shared_ptr<FeatureItem*[]>& items,
                            std::uint32_t rangeCount) {
    // Tested before anything is changed, so a refused call leaves the handlers and sample slots of
    // the last build as they were. Just one item is read below.
    if (rangeCount != 1) {
        return QX_ERROR_LENGTH;
    }
    // The FM index of the modulation results is read from this table; build it now rather
    // than on the first sample.
    modsBesselTable();
    DeviceState& state = *device.deviceState;
    // The number announced is passed together with the number of slots, since the loops below use
    // the result as an index into arrays of that size.
    state.modCount = FeatureInstancesToBuild("MODS", items[0]->count, kModModeRowSlots);
    dropModHandlersFrom(device, state.modCount);
    // Covers the slots from modCount up to the end, while buildModulator fills those below it, so
    // after a full run each slot is either fresh or marked -1.
    for (std::uint32_t n = state.modCount; n < kModModeRowSlots; ++n) {
        // No modulator there any more: the demodulator samples have no result to collect.
        state.modSampleEPId[n] = -1;
        state.modModeRow[n] = 0;
    }
    // Ascending, so that the modulators are added under the root in the order of their numbers.
    for (std::uint32_t n = 0; n < state.modCount; ++n) {
        buildModulator(device, group, root, items.get(), n);
    }
    return QX_SUCCESS;
}

}  // namespace trlab
