/*
 * Builds the setting nodes of each signal input and handles their traffic in both directions. A
 * client write becomes a word in the node's shadow, is marked changed for sending and is echoed to
 * subscribers; a report from the instrument is compared with the shadow and published when it
 * differs. RANGE and AC meet in the range word, because the coupling selects the table that the
 * word refers to. Changes to either therefore also reach the modules and the auxiliary-output
 * scales, and the scale snapshot has to be taken before a factor changes.
 */
#include "nodegroups/signal_io/sigins.h"

#include <algorithm>
#include <iterator>
#include <sstream>
#include <string>

#include "device/device_core.h"
#include "device/device_log.h"
#include "device/state/bool_callbacks.h"
#include "device/state/command_handling.h"
#include "device/state/device_poll.h"
#include "device/state/ep_value_replies.h"
#include "device/state/shadow_word.h"
#include "device/state/value_reply.h"
#include "modules/module_calls.h"
#include "modules/module_param_ids.h"
#include "nodegroups/auxiliary_io/auxout_scale.h"
#include "nodegroups/node_table.h"
#include "nodegroups/signal_io/sigin_range.h"
#include "nodegroups/signal_io/sigin_tables.h"
#include "tree/value_record.h"

namespace trlab {
namespace {

// Byte offsets within an input's register block, after the four setting words at 0, 4, 8 and 12.
constexpr std::uint32_t kLedOffset = 16;
constexpr std::uint32_t kTableRegisterOffset = 24;

// These values run opposite to the table selector: 0 (DC) selects table 1 and 1 (AC) selects table
// 0, a swap made in SigInCouplingChanged.
constexpr NodeOptionSpec kACOptions[] = {{"DC coupling", 0}, {"AC coupling", 1}};
constexpr NodeOptionSpec kImp50Options[] = {{"High impedance", 0}, {"50 Ohm impedance", 1}};
constexpr NodeOptionSpec kDiffOptions[] = {{"Single-ended inputs", 0},
                                           {"Differential inputs", 1}};

// Indexes the rows that buildNodeRows returns, so the order must match kSigInRows. A row added to
// one of the two alone would attach callbacks to the wrong nodes.
enum SigInRow : std::size_t { kInstanceRow, kRangeRow, kACRow, kImp50Row, kDiffRow };

// The upper limit of RANGE equals kSigInMaxRange, to which SigInRangeWriteData cuts a request; the
// two belong together.
constexpr NodeRow kSigInRows[] = {
    {.level = 0, .naming = NodeNaming::kInstance, .order = 1, .kind = 260,
     .shortText = "Nodes of a signal input."},
    {.level = 1, .name = "RANGE", .order = 1, .kind = 261, .setting = true, .read = "double",
     .write = "double", .unit = "V", .precision = intValue(5), .defaultValue = doubleValue(1.2),
     .from = doubleValue(0.0001), .to = doubleValue(2.0),
     .shortText = "Voltage range for the signal input.", .endpoint = true, .bytes = 4,
     .range = 0, .offset = 0, .size = 4},
    {.level = 1, .name = "AC", .order = 2, .kind = 262, .setting = true, .read = "integer",
     .write = "integer", .unit = "Boolean", .defaultValue = intValue(0),
     .options = &optionTable<kACOptions>,
     .shortText = "Boolean value setting for AC coupling of the Signal Input.", .endpoint = true,
     .bytes = 4, .range = 0, .offset = 4, .size = 4},
    {.level = 1, .name = "IMP50", .order = 3, .kind = 263, .setting = true, .read = "integer",
     .write = "integer", .unit = "Boolean", .defaultValue = intValue(0),
     .options = &optionTable<kImp50Options>,
     .shortText = "Boolean value enabling 50 Ohm input impedance termination.",
     .endpoint = true, .bytes = 4, .range = 0, .offset = 8, .size = 4},
    {.level = 1, .name = "DIFF", .order = 4, .kind = 264, .setting = true, .read = "integer",
     .write = "integer", .unit = "Boolean", .defaultValue = intValue(0),
     .options = &optionTable<kDiffOptions>,
     .shortText = "Boolean value switching differential input mode.", .endpoint = true,
     .bytes = 4, .range = 0, .offset = 12, .size = 4},
};

}  // namespace

// For each input it builds the rows, attaches the callbacks and requests a first read of every
// setting; after that it asks for the tables or calibration factors and starts the termination
// hold. A failing step returns its code at once, and the inputs built before it stay in place.
QXResult_enum createSigInsEPs(impl::DeviceCore& device, DeviceStateNodeGroup* group,
                              const std::shared_ptr<TreeNode>& root, std::uint16_t version,
                              const std::shared_ptr<FeatureItem*[]>& items,
                              std::uint32_t rangeCount) {
    if (rangeCount != 1) {
        return QX_ERROR_LENGTH;
    }
    DeviceState& state = *device.deviceState;
    FeatureItem* item = items[0];
    state.sigInCount = item->count;
    state.sigInVersion = version;
    for (std::uint32_t n = 0; n < item->count; ++n) {
        const std::vector<BuiltNodeRow> built =
            buildNodeRows(device, group, root, kSigInRows, items.get(), rangeCount,
                          static_cast<int>(n));
        // With an item base of 0x100 and a stride of 0x20, input 1 starts at 0x120 and its table
        // register is at 0x138.
        const std::uint32_t base = item->base + n * item->stride;
        if (n < 2) {
            state.sigInTableRegister[n] = base + kTableRegisterOffset;
            state.sigInRangeChosenHere[n] = false;  // a stand-in until the instrument answers
        }

        const DeviceStateEPNodePtr& range = built[kRangeRow].ep;
        range->updateData = SigInRangeUpdateData;
        range->sendWrite = SigInRangeSendWrite;
        range->sendRead = DeviceStateSendReadRequest;
        range->readData = SigInRangeReadData;
        range->writeNumber = SigInRangeWriteData;
        // SigInRangeNode finds the node through this id; coupling changes and arriving tables
        // depend on it to update the range.
        if (n < 2) {
            state.sigInRangeEPIds[n] = range->epId;
        }
        DeviceStateRequestRead(device, range->epId);

        // AC has its own update and write callbacks because a new coupling also has to switch the
        // gain-range table. Reading needs only the stored word, so the shared boolean callback
        // serves.
        const DeviceStateEPNodePtr& ac = built[kACRow].ep;
        ac->updateData = SigInACUpdateData;
        ac->sendWrite = DeviceStateSendWrite;
        ac->sendRead = DeviceStateSendReadRequest;
        ac->readData = BoolReadData;
        ac->writeNumber = SigInACWriteData;
        storeWord(*ac, 0);
        DeviceStateRequestRead(device, ac->epId);

        const DeviceStateEPNodePtr& imp50 = built[kImp50Row].ep;
        imp50->updateData = BoolUpdateData;
        // Not the plain send used by AC and DIFF: during the termination hold the value sent
        // differs from the stored setting.
        imp50->sendWrite = SigInImp50SendWrite;
        imp50->sendRead = DeviceStateSendReadRequest;
        imp50->readData = BoolReadData;
        imp50->writeNumber = BoolWriteData;
        storeWord(*imp50, 0);
        DeviceStateRequestRead(device, imp50->epId);
        if (n < 2) {
            state.deferredWriteEPIds[n] = imp50->epId;
        }

        const DeviceStateEPNodePtr& diff = built[kDiffRow].ep;
        // DIFF takes the inverted callbacks for update, read and write, and its start word is 1
        // where AC and IMP50 start at 0. These belong together: changing one of them alone would
        // turn the setting's meaning around.
        diff->updateData = InvertedBoolUpdateData;
        diff->sendWrite = DeviceStateSendWrite;
        diff->sendRead = DeviceStateSendReadRequest;
        diff->readData = InvertedBoolReadData;
        diff->writeNumber = InvertedBoolWriteData;
        storeWord(*diff, 1);
        DeviceStateRequestRead(device, diff->epId);

        const QXResult_enum led = DeviceStateAddLEDRegister(device, base + kLedOffset);
        if (led != QX_SUCCESS) {
            return led;
        }
    }

    // Comes after the loop because the answers use the node ids and table registers stored there.
    const QXResult_enum requested = SigInRequestTables(device);
    if (requested != QX_SUCCESS) {
        return requested;
    }

    if (state.deferredWriteState == 0) {
        // A negative id means that the input has no IMP50 node. The hold needs both inputs, so it
        // is not started and the caller gets a warning code.
        if (state.deferredWriteEPIds[0] < 0 || state.deferredWriteEPIds[1] < 0) {
            return QX_WARNING_NOT_HANDLED;
        }
        // After an image upload both inputs stay terminated for a moment whatever their
        // settings; the poll sends the settings when the hold ends.
        DeviceStateEPNodesSetChanged(state.epNodes, state.deferredWriteEPIds[0]);
        DeviceStateEPNodesSetChanged(state.epNodes, state.deferredWriteEPIds[1]);
        // While the state is 1, SigInImp50SendWrite sends 1 for either input; the time records
        // when the hold began.
        state.deferredWriteTime = device.now();
        state.deferredWriteState = 1;
    }
    return QX_SUCCESS;
}

// Answers from the shadow word without asking the instrument, and recomputes the factor so that
// the reply fits the tables, calibration and coupling now in use.
QXResult_enum SigInRangeReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                 std::uint16_t tagA, std::uint16_t tagB) {
    const double factor = SigInFullScaleFactor(device, node->instanceIndex(), shadowWord(*node));
    return ReturnParamValueDouble(device.outputFifo, tagA, tagB, epIdOf(node),
                                  QX_REPLY_TO_REQUESTER, SigInPublishedRange(factor));
}

// The echoed range is the one the chosen word stands for, not the one requested. On revision 0
// with a calibration factor of 1.0, a request for 1.0 V stores word 10 and echoes about 0.949 V.
QXResult_enum SigInRangeWriteData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                  std::uint16_t tagA, std::uint16_t tagB, double value,
                                  std::int64_t /*integer*/) {
    DeviceState& state = *device.deviceState;
    const std::uint32_t input = node->instanceIndex();
    const AuxOutScaleSnapshot snapshot = snapshotAuxOutScales(device);
    // Cuts only at the top. Zero and negative values pass through to SigInChooseRange, which gives
    // them code 255 on revision 0.
    const double requested = value > kSigInMaxRange ? kSigInMaxRange : value;
    const SigInRangeChoice choice = SigInChooseRange(device, input, requested);
    storeWord(*node, choice.word);
    DeviceStateEPNodeSetChanged(state.epNodes, node);
    SigInWriteTableRegister(device, input, choice.regValue);
    // Marks the word as chosen here, so that it moves along when tables arrive or the instrument
    // reports another coupling; a word that came from the instrument stays put in those cases.
    if (input < 2) {
        state.sigInRangeChosenHere[input] = true;
    }
    state.pidUpdatePending = 1;
    const double factor = SigInFullScaleFactor(device, input, choice.word);
    const double range = SigInPublishedRange(factor);
    SigInStoreFactor(device, input, factor);
    // Done before the echo, whose failure returns early, so the modules get the new range even
    // when the reply finds no room.
    setModulesDouble(node->modules, kModuleSigInRange, input, 0, range);
    const QXResult_enum echoed = ReturnParamValueDouble(device.outputFifo, tagA, tagB,
                                                        epIdOf(node), QX_REPLY_TO_SUBSCRIBERS,
                                                        range);
    if (echoed != QX_SUCCESS) {
        return echoed;
    }
    return republishAuxOutScales(device, snapshot);
}

// Takes over a range word reported by the instrument. Nothing is marked changed, so the word is
// not sent back, and subscribers hear of it only if it differs from the shadow.
QXResult_enum SigInRangeUpdateData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                   const std::uint8_t* data, std::uint32_t length) {
    std::uint32_t word = 0;
    if (!deliveredWord(data, length, word)) {
        return QX_ERROR_LENGTH;
    }
    DeviceState& state = *device.deviceState;
    const std::uint32_t input = node->instanceIndex();
    const AuxOutScaleSnapshot snapshot = snapshotAuxOutScales(device);
    const double factor = SigInFullScaleFactor(device, input, word);
    // Stored for an unchanged word too; otherwise a first report that equals the node's initial
    // word would leave the factor as it was.
    SigInStoreFactor(device, input, factor);
    if (word != shadowWord(*node)) {
        storeWord(*node, word);
        // A report that merely repeats a word written from here does not get this far, so the mark
        // survives it. A different word is the instrument's own and clears the mark.
        if (input < 2) {
            state.sigInRangeChosenHere[input] = false;
        }
        const double range = SigInPublishedRange(factor);
        const QXResult_enum published = ReturnParamValueDouble(
            device.outputFifo, 0, kNoRequester, epIdOf(node), QX_REPLY_TO_SUBSCRIBERS, range);
        // The PIDs and the modules follow the range the input has, announced or not.
        state.pidUpdatePending = 1;
        for (const auto& module : node->modules) {
            std::ostringstream text;
            text << "Range value " << range << " for " << input;
            deviceLog(logging::debug, text.str());
            setModulesDouble({module}, kModuleSigInRange, input, 0, range);
        }
        // Held back until the modules have been served, so a failed notification does not keep the
        // range from them.
        if (published != QX_SUCCESS) {
            return published;
        }
    }
    return republishAuxOutScales(device, snapshot);
}

// The word alone is enough here: the table register was already written and flushed when the word
// was chosen.
QXResult_enum SigInRangeSendWrite(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                  std::uint32_t address) {
    return DeviceStateSendWrite(device, node, address);
}

QXResult_enum SigInACWriteData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                               std::uint16_t tagA, std::uint16_t tagB, double /*value*/,
                               std::int64_t integer) {
    // Any nonzero value becomes 1, so the stored word, the echo and the modules agree.
    const std::uint32_t coupling = integer != 0 ? 1u : 0u;
    storeWord(*node, coupling);
    DeviceStateEPNodeSetChanged(device.deviceState->epNodes, node);
    const QXResult_enum echoed = ReturnParamValueInteger(device.outputFifo, tagA, tagB,
                                                         epIdOf(node), QX_REPLY_TO_SUBSCRIBERS,
                                                         coupling);
    // The range table and the modules follow the coupling, whether or not the echo found room.
    SigInCouplingChanged(device, node->instanceIndex(), coupling, true);
    setModulesBool(node->modules, kModuleSigInCoupling, node->instanceIndex(), 0, coupling != 0);
    return echoed;
}

QXResult_enum SigInACUpdateData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                const std::uint8_t* data, std::uint32_t length) {
    std::uint32_t word = 0;
    if (!deliveredWord(data, length, word)) {
        return QX_ERROR_LENGTH;
    }
    if (word != shadowWord(*node)) {
        storeWord(*node, word);
        const QXResult_enum published =
            ReturnParamValueInteger(device.outputFifo, 0, kNoRequester, epIdOf(node),
                                    QX_REPLY_TO_SUBSCRIBERS, word != 0 ? 1 : 0);
        setModulesBool(node->modules, kModuleSigInCoupling, node->instanceIndex(), 0, word != 0);
        SigInCouplingChanged(device, node->instanceIndex(), word, false);
        return published;
    }
    // Needed for an unchanged word as well: the node starts at 0 (DC) whatever the selector holds,
    // so a first report of 0 may still have to switch the table. If the selector already matches,
    // the call returns without effect.
    SigInCouplingChanged(device, node->instanceIndex(), word, false);
    return QX_SUCCESS;
}

// During the hold it sends 1 even when the setting is 0, and leaves the shadow word alone, so the
// client's setting is still there to be sent afterwards.
QXResult_enum SigInImp50SendWrite(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                  std::uint32_t address) {
    const bool holding = device.deviceState->deferredWriteState == 1;
    // The register takes a little-endian word, so the flag goes in the first byte; any nonzero
    // shadow word is sent as 1.
    const std::uint8_t word[4] = {
        static_cast<std::uint8_t>(shadowWord(*node) != 0 || holding ? 1 : 0), 0, 0, 0};
    device.queueWriteBegin(address, 4);
    device.queueWriteData(word, 4);
    return QX_SUCCESS;
}

}  // namespace trlab
