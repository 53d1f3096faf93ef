/*
 * Turns the register ranges announced for the PIDS feature into tree nodes and endpoints, driven
 * by a node table computed at compile time. The row index PidRow ties everything together: pidRows
 * describes a node under it, callbacksOf picks its callbacks by it, and createPIDsEPs finds the
 * built endpoint by it. Several nodes have no register bytes and work through another node's word,
 * so once the endpoints exist their EPIds are stored in aux tables through which the callbacks
 * find the owner. The tables can be filled only after the nodes are built, and the one for ACTIVE
 * only after the last PID.
 */
#include "nodegroups/pids/pids.h"

#include <array>

#include "device/device_core.h"
#include "device/state/bool_callbacks.h"
#include "device/state/command_handling.h"
#include "device/state/device_poll.h"
#include "device/state/shadow_word.h"
#include "nodegroups/auxiliary_io/auxouts.h"
#include "nodegroups/node_table.h"
#include "nodegroups/pids/pid_settings.h"
#include "tree/value_record.h"

namespace trlab {
namespace {

// Register ranges of the feature: the common block (update register, rate word, tip-protection
// status word), the per-PID blocks, and a third the server does not use.
constexpr int kCommonRange = 0;
// Index of the per-PID blocks in the announced ranges; the instance count of this range decides
// how many PIDs are built.
constexpr int kPidRange = 1;
// Byte offsets within the common block. The rate word covers bytes 4 to 7 and the status word
// bytes 8 to 11, which leaves the start of the block to the update register.
constexpr int kRateOffset = 4;
constexpr int kStatusOffset = 8;

constexpr NodeOptionSpec kInputOptions[] = {
    {"Demodulator X value [Vrms]", 0},
    {"Demodulator Y value [Vrms]", 1},
    {"Demodulator R value [Vrms]", 2},
    {"Demodulator Theta value [deg]", 3},
    {"Auxiliary Input [V]", 4},
    {"Auxiliary Output (as input) [V]", 5},
    {"Modulation Index [0,1]", 6},
    {"Dual Frequency Tracking |Z(n+)| - |Z(n)| [Vrms]", 7},
    {"Demodulator x(n+1) - x(n) [Vrms]", 8},
    {"Demodulator |z(n+1) - z(n)| [Vrms]", 9},
    {"Oscillator Frequency [Hz]", 10},
};
constexpr NodeOptionSpec kOutputOptions[] = {
    {"Signal Output 1 [Vrms]", 0},
    {"Signal Output 2 [Vrms]", 1},
    {"Oscillator frequency [Hz]", 2},
    {"Auxiliary Output (manual mode) [V]", 3},
    {"DIO [5 Volt TTL]", 4},
};
// The entries cover 0 to 3, the range that the selection callbacks produce, so a word above 3
// shows up as the last entry.
constexpr NodeOptionSpec kSetPointOptions[] = {
    {"Manual Setpoint", 0}, {"Auxiliary Input 1", 1}, {"Auxiliary Input 2", 2}, {"PID n", 3}};
// Three switches, three tables of their own.
constexpr NodeOptionSpec kOutputDefaultEnableOptions[] = {{"OFF", 0}, {"ON", 1}};
// Equal in content to its neighbours but a separate object, so optionTable is instantiated once
// per switch and each row points to a table of its own.
constexpr NodeOptionSpec kEnableOptions[] = {{"OFF", 0}, {"ON", 1}};
constexpr NodeOptionSpec kTipProtectEnableOptions[] = {{"OFF", 0}, {"ON", 1}};

// Used as describeMore by OUTPUTDEFAULTENABLE, whose row has no defaultValue: its default is the
// boolean false, where the other two switches carry the integer 0.
void defaultOff(TreeNode& node) {
    node.setProperty("default", NodeProperty(false));
}

// Indexes the arrays of pidRows and, equally, the built rows in createPIDsEPs. The position here
// is independent of a row's .order: MONITOROFFSET stands before P although its order is 12 and P's
// is 7. The level 2 rows follow kTipProtectRow, the branch they belong to. A new row goes before
// kRowCount and needs an entry in pidRows and, unless it is a writable float, a case in
// callbacksOf.
enum PidRow : std::size_t {
    kInstanceRow, kInputRow, kInputChannelRow, kOutputRow, kOutputChannelRow,
    kOutputDefaultEnableRow, kOutputDefaultRow, kMonitorOffsetRow, kMonitorScaleRow, kPRow, kIRow,
    kDRow, kSetPointRow, kSetPointSelectRow, kErrorRow, kCenterRow, kRangeRow, kShiftRow,
    kEnableRow, kRateRow, kTipProtectRow, kTpEnableRow, kTpPllRow, kTpActiveRow,
    kTpActiveTimeConstantRow, kTpActiveThresholdRow, kTpInactiveTimeConstantRow,
    kTpInactiveThresholdRow, kRowCount
};

// A float word of the per-PID block.
constexpr NodeRow floatRow(int level, const char* name, std::int32_t order, int kind, int offset,
                           const char* unit, NodeNumber defaultValue, const char* shortText,
                           const char* detailed = nullptr, bool writable = true) {
    // With writable false the row is no setting and names no write type; callbacksOf has to agree
    // by giving such a row no write callback, as it does for ERROR and SHIFT.
    NodeRow row{.level = level, .name = name, .order = order,
                .kind = static_cast<NodeKind_enum>(kind), .setting = writable, .read = "double",
                .write = writable ? "double" : nullptr, .unit = unit, .precision = intValue(4),
                .defaultValue = defaultValue, .shortText = shortText, .detailed = detailed,
                .endpoint = true, .bytes = 4, .range = kPidRange, .offset = offset, .size = 4};
    return row;
}

// A node sharing another node's word: an endpoint without register bytes.
constexpr NodeRow sharedWordRow(NodeRow row) {
    // Zero bytes is the mark createPIDsEPs tests: such a node gets read and write callbacks, but
    // no send functions, no stored word and no read request. The endpoint flag stays true because
    // the node still needs an EPId for the aux tables.
    row.endpoint = true;
    row.bytes = 0;
    row.range = kPidRange;
    row.offset = 0;
    row.size = 0;
    return row;
}

// A writable level 2 float that also carries limits, from 0 up to the given bound, and a precision
// of 5 instead of 4. The bound of 129600 deg² used for both thresholds equals 360 deg squared.
constexpr NodeRow tipProtectFloat(const char* name, std::int32_t order, int kind, int offset,
                                  const char* unit, NodeNumber defaultValue, double to,
                                  const char* shortText, const char* detailed) {
    NodeRow row = floatRow(2, name, order, kind, offset, unit, defaultValue, shortText, detailed);
    row.precision = intValue(5);
    row.from = doubleValue(0.0);
    row.to = doubleValue(to);
    return row;
}

// The rows of PID n; PID 0's RATE and TIPPROTECT/ACTIVE own the common block's rate and
// status words, the other PIDs' read through them.
constexpr std::array<NodeRow, kRowCount> pidRows(bool ownsCommonWords) {
    // The offsets given below fill the per-PID block from 0 to 75 without gaps or overlaps: 19
    // words of 4 bytes, the last at offset 72. They don't follow the row order, so check a new
    // offset against all rows.
    std::array<NodeRow, kRowCount> rows{};
    rows[kInstanceRow] = {.level = 0, .naming = NodeNaming::kInstance, .order = 1,
                          .kind = static_cast<NodeKind_enum>(155), .shortText = "Nodes of a PID."};
    // Owner of the control word at offset 0. INPUTCHANNEL, OUTPUT, OUTPUTCHANNEL and ENABLE are
    // parts of the same word and therefore go through sharedWordRow.
    rows[kInputRow] = {.level = 1, .name = "INPUT", .order = 1,
                       .kind = static_cast<NodeKind_enum>(156), .setting = true,
                       .read = "integer", .write = "integer", .defaultValue = intValue(0),
                       .options = &optionTable<kInputOptions>,
                       .shortText = "Selects the input for the PID.", .endpoint = true,
                       .bytes = 4, .range = kPidRange, .offset = 0, .size = 4};
    rows[kInputChannelRow] = sharedWordRow(
        {.level = 1, .name = "INPUTCHANNEL", .order = 2, .kind = static_cast<NodeKind_enum>(157),
         .setting = true, .read = "integer", .write = "integer", .defaultValue = intValue(0),
         .shortText = "If applicable, selects the channel of the selected INPUT.",
         .detailed = "Sets the input channel index for the selected INPUT, i.e., 0,1,2 etc.. "
                     "The available channels depend on the input type."});
    rows[kOutputRow] = sharedWordRow(
        {.level = 1, .name = "OUTPUT", .order = 3, .kind = static_cast<NodeKind_enum>(158),
         .setting = true, .read = "integer", .write = "integer", .defaultValue = intValue(0),
         .options = &optionTable<kOutputOptions>,
         .shortText = "Selects the output for the PID."});
    rows[kOutputChannelRow] = sharedWordRow(
        {.level = 1, .name = "OUTPUTCHANNEL", .order = 4, .kind = static_cast<NodeKind_enum>(159),
         .setting = true, .read = "integer", .write = "integer", .defaultValue = intValue(6),
         .shortText = "If applicable, selects the channel of the selected OUTPUT.",
         .detailed = "Sets the input channel index for the selected OUTPUT, i.e., 0,1,2 etc.. "
                     "The available channels depend on the output type"});
    rows[kOutputDefaultEnableRow] = {
        .level = 1, .name = "OUTPUTDEFAULTENABLE", .order = 5,
        .kind = static_cast<NodeKind_enum>(160), .setting = true, .read = "integer",
        .write = "integer", .unit = "Boolean",
        .options = &optionTable<kOutputDefaultEnableOptions>,
        .shortText = "If OUTPUTDEFAULTENABLE is set, the value specified by OUTPUTDEFAULT will be "
                     "applied when the PID is switched off.",
        .detailed = "", .describeMore = defaultOff, .endpoint = true, .bytes = 4,
        .range = kPidRange, .offset = 44, .size = 4};
    rows[kOutputDefaultRow] = floatRow(
        1, "OUTPUTDEFAULT", 6, 161, 48, nullptr, doubleValue(0.1),
        "If OUTPUTDEFAULTENABLE is set, this node specifies the value to be applied.", "");
    rows[kMonitorOffsetRow] = floatRow(1, "MONITOROFFSET", 12, 167, 36, nullptr,
                                       doubleValue(0.0), "Offset for the monitor output.");
    rows[kMonitorScaleRow] = floatRow(1, "MONITORSCALE", 13, 168, 40, nullptr, doubleValue(1.0),
                                      "Scale for the monitor output.");
    rows[kPRow] = floatRow(1, "P", 7, 162, 4, "[OUTPUT Unit]/[INPUT Unit]", doubleValue(1.0),
                           "Proportional gain.",
                           "Sets the proportional gain for the error signal. Negative feedback "
                           "corresponds to a negative gain.");
    rows[kIRow] = floatRow(1, "I", 8, 163, 8, "[OUTPUT Unit]/[INPUT Unit]/s", doubleValue(10.0),
                           "Proportional gain for integrator.",
                           "Sets the proportional gain for the integrated (accumulated) error "
                           "signal. Negative feedback corresponds to a negative gain.");
    rows[kDRow] = floatRow(1, "D", 9, 164, 12, "[OUTPUT Unit]/[INPUT Unit]*s", doubleValue(0.001),
                           "Proportional gain for differentiator.",
                           "Sets the proportional gain for the differentiated error signal. "
                           "Negative feedback corresponds to a negative gain.");
    rows[kSetPointRow] = floatRow(1, "SETPOINT", 10, 165, 20, "[INPUT Unit]", doubleValue(0.1),
                                  "Target settle point.");
    rows[kSetPointSelectRow] = {
        .level = 1, .name = "SETPOINTSELECT", .order = 11, .kind = static_cast<NodeKind_enum>(166),
        .setting = true, .read = "integer", .write = "integer", .defaultValue = intValue(0),
        .options = &optionTable<kSetPointOptions>, .shortText = "Set point selection.",
        .endpoint = true, .bytes = 4, .range = kPidRange, .offset = 52, .size = 4};
    // The final false makes the row read-only, and the empty default fits a value that the device
    // computes.
    rows[kErrorRow] = floatRow(1, "ERROR", 14, 169, 16, "[OUTPUT Unit]", {},
                               "Shows the error value.",
                               "The calculated error is : ERROR = SETPOINT - IN.", false);
    rows[kCenterRow] = floatRow(1, "CENTER", 15, 170, 24, "[OUTPUT Unit]", doubleValue(0.1),
                                "Sets the output center point.");
    rows[kRangeRow] = floatRow(1, "RANGE", 16, 171, 28, "[OUTPUT Unit]", doubleValue(0.5),
                               "Sets the output range.",
                               "The limits for the output are : OUT = [CENTER - RANGE,CENTER + "
                               "RANGE] with RANGE > 0.0.");
    rows[kShiftRow] = floatRow(1, "SHIFT", 17, 172, 32, "[OUTPUT Unit]", doubleValue(0.0),
                               "Shows the output shift.",
                               "The calculated output value is : OUT = CENTER + SHIFT.", false);
    rows[kEnableRow] = sharedWordRow(
        {.level = 1, .name = "ENABLE", .order = 18, .kind = static_cast<NodeKind_enum>(173),
         .setting = true, .read = "integer", .write = "integer", .unit = "Boolean",
         .defaultValue = intValue(0), .options = &optionTable<kEnableOptions>,
         .shortText = "Enable PID controller."});
    // Starts as a node without bytes for every PID; the block at the end of this function makes
    // PID 0's row the owner of the rate word.
    rows[kRateRow] = sharedWordRow(
        {.level = 1, .name = "RATE", .order = 19, .kind = static_cast<NodeKind_enum>(174),
         .read = "double", .unit = "Samples/s", .precision = intValue(4),
         .shortText = "Control update rate."});
    rows[kTipProtectRow] = {
        .level = 1, .name = "TIPPROTECT", .order = 20, .kind = static_cast<NodeKind_enum>(175),
        .shortText = "Contains nodes for configuring the TipProtect functionality."};
    // Owner of the tip-protection control word at offset 56, which PLL below shares without bytes
    // of its own.
    rows[kTpEnableRow] = {.level = 2, .name = "ENABLE", .order = 1,
                          .kind = static_cast<NodeKind_enum>(176), .setting = true,
                          .read = "integer", .write = "integer", .unit = "Boolean",
                          .defaultValue = intValue(0),
                          .options = &optionTable<kTipProtectEnableOptions>,
                          .shortText = "Enable TipProtect for the PID controller.",
                          .endpoint = true, .bytes = 4, .range = kPidRange, .offset = 56,
                          .size = 4};
    rows[kTpPllRow] = sharedWordRow(
        {.level = 2, .name = "PLL", .order = 2, .kind = static_cast<NodeKind_enum>(177),
         .setting = true, .read = "integer", .write = "integer", .defaultValue = intValue(0),
         .shortText = "Selects a PLL for TipProtect."});
    rows[kTpActiveRow] = sharedWordRow(
        {.level = 2, .name = "ACTIVE", .order = 3, .kind = static_cast<NodeKind_enum>(178),
         .read = "integer", .unit = "Boolean", .defaultValue = intValue(0),
         .shortText = "Indicates whether TipProtect is active."});
    rows[kTpActiveTimeConstantRow] = tipProtectFloat(
        "ACTIVETIMECONSTANT", 4, 179, 60, "s", intValue(0), 1.0e8,
        "Time constant when TipProtect is active.",
        "Time constant for low-pass filtering the PLL error\u00b2 when TipProtect is active, "
        "i.e., when waiting to re-enable the PID controller.");
    rows[kTpActiveThresholdRow] = tipProtectFloat(
        "ACTIVETHRESHOLD", 5, 180, 64, "deg\u00b2", {}, 129600.0,
        "Threshold for the active state.",
        "Threshold for PLL error\u00b2 when TipProtect is active, i.e., when waiting to "
        "re-enable the PID controller.");
    rows[kTpInactiveTimeConstantRow] = tipProtectFloat(
        "INACTIVETIMECONSTANT", 6, 181, 68, "s", intValue(0), 1.0e8,
        "Time constant when TipProtect is inactive.",
        "Time constant for low-pass filtering the PLL error\u00b2 when TipProtect is inactive, "
        "i.e., when waiting to disable the PID controller.");
    rows[kTpInactiveThresholdRow] = tipProtectFloat(
        "INACTIVETHRESHOLD", 7, 182, 72, "deg\u00b2", {}, 129600.0,
        "Threshold for the inactive state.",
        "Threshold for PLL error\u00b2 when TipProtect is inactive, i.e., when waiting to "
        "disable the PID controller.");
    // Gives PID 0's RATE and ACTIVE their registers. All four fields have to be replaced, since
    // sharedWordRow left them at offset 0 of the per-PID range with no size, which is where
    // INPUT's control word lies. The 4 bytes also make createPIDsEPs treat the two nodes as owners
    // and read them from the device.
    if (ownsCommonWords) {
        rows[kRateRow].bytes = 4;
        rows[kRateRow].range = kCommonRange;
        rows[kRateRow].offset = kRateOffset;
        rows[kRateRow].size = 4;
        rows[kTpActiveRow].bytes = 4;
        rows[kTpActiveRow].range = kCommonRange;
        rows[kTpActiveRow].offset = kStatusOffset;
        rows[kTpActiveRow].size = 4;
    }
    return rows;
}

// Both tables are computed at compile time and differ only in the RATE and ACTIVE rows.
constexpr auto kFirstPidRows = pidRows(true);
constexpr auto kFurtherPidRows = pidRows(false);

// Stores EPIds in the node's aux block as consecutive 32-bit little-endian words. An EPId of 258
// becomes the bytes 02 01 00 00, and the filler -1 becomes four bytes of FF.
void setAuxTable(impl::DeviceCore& device, const DeviceStateEPNodePtr& node, const int* epIds,
                 std::size_t count) {
    std::vector<std::uint8_t> bytes(4 * count);
    for (std::size_t i = 0; i < count; ++i) {
        writeLE<std::uint32_t>(bytes.data() + 4 * i, static_cast<std::uint32_t>(epIds[i]));
    }
    DeviceStateEPNodeSetAux(device, node, static_cast<unsigned>(bytes.size()), bytes.data());
}

// What an endpoint is given for deliveries, reads and writes; an empty member means that the node
// has no such callback.
struct Callbacks {
    UpdateDataFunc update;
    ReadDataFunc read;
    WriteNumberFunc write;
};

// Both branches are spelled as WriteNumberFunc because the conditional needs a common type; the
// default-constructed one is empty.
Callbacks floatCallbacks(bool writable) {
    return {PIDFloatUpdateData, PIDFloatReadData,
            writable ? WriteNumberFunc(PIDFloatWriteData) : WriteNumberFunc()};
}

// The callbacks of each row with an endpoint; rows of nodes without register bytes get no
// update callback (the owner of their word speaks for them).
Callbacks callbacksOf(std::size_t row) {
    // Every row without a case falls to the default and gets writable float callbacks, which suits
    // the gains, limits and time constants but not a new integer row. The instance and TIPPROTECT
    // rows would land there too, but the caller skips them because they have no endpoint.
    switch (row) {
        case kInputRow: return {PIDInputUpdateData, PIDInputReadData, PIDInputWriteData};
        case kInputChannelRow: return {{}, PIDInputChannelReadData, PIDInputChannelWriteData};
        case kOutputRow: return {{}, PIDOutputReadData, PIDOutputWriteData};
        case kOutputChannelRow: return {{}, PIDOutputChannelReadData, PIDOutputChannelWriteData};
        case kOutputDefaultEnableRow: return {BoolUpdateData, BoolReadData, BoolWriteData};
        case kErrorRow:
        case kShiftRow: return floatCallbacks(false);
        case kSetPointSelectRow:
            return {PIDSetPointSelectUpdateData, Select4ReadData, PIDSetPointSelectWriteData};
        case kEnableRow: return {{}, PIDEnableReadData, PIDEnableWriteData};
        // Chosen by row and not by PID, so the RATE nodes of further PIDs carry the update
        // callback too, although they have no register bytes and no sendRead. The same holds for
        // ACTIVE.
        case kRateRow: return {PIDRateUpdateData, PIDRateReadData, {}};
        case kTpEnableRow:
            return {PIDTipProtectEnableUpdateData, PIDTipProtectEnableReadData,
                    PIDTipProtectEnableWriteData};
        case kTpPllRow: return {{}, PIDTipProtectPLLReadData, PIDTipProtectPLLWriteData};
        case kTpActiveRow: return {PIDTipProtectActiveUpdateData, PIDTipProtectActiveReadData, {}};
        default: return floatCallbacks(true);
    }
}

}  // namespace

QXResult_enum createPIDsEPs(impl::DeviceCore& device, DeviceStateNodeGroup* group,
                            const std::shared_ptr<TreeNode>& root, std::uint16_t /*version*/,
                            const std::shared_ptr<FeatureItem*[]>& items,
                            std::uint32_t rangeCount) {
    // The count and the pointer are tested before any element is used. The third range has to be
    // announced, but its entry is not looked at.
    if (rangeCount != 3 || !items || items[kCommonRange] == nullptr ||
        items[kPidRange] == nullptr) {
        return QX_ERROR_LENGTH;
    }
    // Returns before the device state is touched, so the PID count and the update address keep
    // their former values.
    if (items[kCommonRange]->count != 1 || items[kPidRange]->count == 0) {
        return QX_SUCCESS;
    }
    DeviceState& state = *device.deviceState;
    // At most kMaxPids are built; that bound of 4 also keeps active[n] below within its 16 slots.
    const std::uint32_t pids = FeatureInstancesToBuild("PIDS", items[kPidRange]->count, kMaxPids);
    // The update register is the first word of the common block, so the block's base is its
    // address. It is recorded before any endpoint gets SendWriteWithPIDUpdate, whose writes are
    // followed by one to this register.
    state.pidUpdateAddress = items[kCommonRange]->base;
    state.pidUpdateEnabled = 1;
    state.pidCount = pids;

    // Collects the ACTIVE EPIds of all PIDs, and activeNodes the nodes that will receive them.
    // With two PIDs built, slots 0 and 1 hold EPIds and the other fourteen stay -1.
    std::array<int, kPidActiveTableSize> active;
    active.fill(-1);
    std::vector<DeviceStateEPNodePtr> activeNodes;
    for (std::uint32_t n = 0; n < pids; ++n) {
        const auto& rows = n == 0 ? kFirstPidRows : kFurtherPidRows;
        const std::vector<BuiltNodeRow> built = buildNodeRows(
            device, group, root, rows, items.get(), rangeCount, static_cast<int>(n));
        // The built rows stand in the order of the table, so r is a PidRow for built, rows and
        // callbacksOf alike.
        for (std::size_t r = 0; r < built.size(); ++r) {
            const DeviceStateEPNodePtr& ep = built[r].ep;
            // Rows that only structure the tree, the instance and TIPPROTECT, have no endpoint to
            // equip.
            if (!ep) {
                continue;
            }
            const Callbacks callbacks = callbacksOf(r);
            ep->updateData = callbacks.update;
            ep->readData = callbacks.read;
            ep->writeNumber = callbacks.write;
            // Nodes that share a word are complete with their callbacks; everything below concerns
            // a register of their own.
            if (rows[r].bytes == 0) {
                continue;
            }
            // The status word is the device's alone: read, never written.
            if (r != kTpActiveRow) {
                ep->sendWrite = SendWriteWithPIDUpdate;
            }
            ep->sendRead = DeviceStateSendReadRequest;
            // Gives the node a full word to decode until the device's first reply arrives. The
            // read is requested last, when callbacks, send functions and this word are in place.
            storeWord(*ep, 0);
            DeviceStateRequestRead(device, ep->epId);
        }
        // One rate serves all PIDs, so it is reset once, with the PID whose node owns the rate
        // word.
        if (n == 0) {
            state.pidRate = 0.0;
        }
        // Recorded for each PID, including those whose RATE has no register. The endpoint can be
        // used without a test because sharedWordRow marks the row as an endpoint.
        state.pidRateEPIds[n] = built[kRateRow].ep->epId;

        // Has to follow PidSibling slot by slot: slot 0 is INPUT, slot 12 ENABLE, slot 13 RATE.
        // The compiler rejects an entry too many but not one too few: the missing slot would
        // become 0, which is kInstanceRow, and that row has no endpoint to take an EPId from.
        constexpr PidRow kSiblingRows[kPidSiblingCount] = {
            kInputRow, kInputChannelRow, kOutputRow, kOutputChannelRow, kPRow, kIRow, kDRow,
            kSetPointRow, kErrorRow, kCenterRow, kRangeRow, kShiftRow, kEnableRow, kRateRow};
        int siblings[kPidSiblingCount];
        for (std::uint32_t i = 0; i < kPidSiblingCount; ++i) {
            siblings[i] = built[kSiblingRows[i]].ep->epId;
        }
        // All fourteen nodes get the same 56-byte table, so a callback can reach any sibling from
        // whichever node it runs on.
        for (PidRow row : kSiblingRows) {
            setAuxTable(device, built[row].ep, siblings, kPidSiblingCount);
        }
        // Slot 0 is the owner of the tip-protection control word, slot 1 the node sharing it; both
        // nodes get the same pair.
        const int pair[2] = {built[kTpEnableRow].ep->epId, built[kTpPllRow].ep->epId};
        setAuxTable(device, built[kTpEnableRow].ep, pair, 2);
        setAuxTable(device, built[kTpPllRow].ep, pair, 2);
        active[n] = built[kTpActiveRow].ep->epId;
        activeNodes.push_back(built[kTpActiveRow].ep);
    }
    // A second pass, because the EPIds of later PIDs are unknown while the earlier ones are being
    // built. Through the full table the ACTIVE node of a further PID can find PID 0's, which owns
    // the status word.
    for (const DeviceStateEPNodePtr& node : activeNodes) {
        setAuxTable(device, node, active.data(), active.size());
    }
    return QX_SUCCESS;
}

}  // namespace trlab
