/*
 * Builds the nodes of each auxiliary output and handles their reads, writes and device deliveries.
 * Each register has a shadow word: a client write encodes into it, marks the node changed and
 * echoes the decoded result, while a delivery stores the device's word and tells subscribers.
 * OUTPUTSELECT and DEMODSELECT share one select word, and the meaning of SCALE depends on it, so
 * the callbacks reach each other through sibling links set at creation. Handlers that alter the
 * select word read the scale before storing and again after, and publish SCALE if the two differ.
 */
#include "nodegroups/auxiliary_io/auxouts.h"

#include <algorithm>
#include <cmath>

#include "device/device_core.h"
#include "device/state/command_handling.h"
#include "device/state/device_poll.h"
#include "device/state/ep_value_replies.h"
#include "device/state/shadow_word.h"
#include "device/state/value_reply.h"
#include "nodegroups/aux_links.h"
#include "nodegroups/auxiliary_io/auxout_scale.h"
#include "nodegroups/encoded_word_callbacks.h"
#include "nodegroups/node_table.h"
#include "tree/value_record.h"

namespace trlab {
namespace {

constexpr std::uint32_t kMaxOutputs = 32;
// Keeps the offset code inside a signed 24-bit field: -2560 V encodes to -8388608, exactly -2^23,
// and 2560 V to 8388352, just below 2^23.
constexpr double kOffsetLimit = 2560.0;

// The numbers are the signal selections of the select word, so PLL j must stay at 4 + j.
constexpr NodeOptionSpec kOutputSelectOptions[] = {
    {"Manual", -1}, {"X", 0}, {"Y", 1}, {"R", 2}, {"Theta", 3}, {"PLL 0", 4}, {"PLL 1", 5},
};

// These values index the rows returned for kAuxOutRows, so both must keep the same order. A row
// inserted in only one of them would attach callbacks to the wrong nodes.
enum AuxOutRow : std::size_t {
    kInstanceRow, kValueRow, kOutputSelectRow, kDemodSelectRow, kScaleRow, kOffsetRow
};

// The four registers lie one after another in range 0, four bytes each, at offsets 0, 4, 8 and 12.
// DEMODSELECT repeats offset 4 with size 0.
constexpr NodeRow kAuxOutRows[] = {
    {.level = 0, .naming = NodeNaming::kInstance, .order = 1, .kind = 305,
     .shortText = "Nodes of an Auxiliary output."},
    {.level = 1, .name = "VALUE", .order = 1, .kind = 306, .read = "double", .unit = "V",
     .precision = intValue(3), .from = doubleValue(-10.0), .to = doubleValue(10.0),
     .shortText = "Output value.", .endpoint = true, .bytes = 4, .range = 0, .offset = 0,
     .size = 4},
    {.level = 1, .name = "OUTPUTSELECT", .order = 2, .kind = 307, .setting = true,
     .read = "integer", .write = "integer", .options = &optionTable<kOutputSelectOptions>,
     .shortText = "Signal to be given out.", .endpoint = true, .bytes = 4, .range = 0,
     .offset = 4, .size = 4},
    // No register of its own: its value lives in OUTPUTSELECT's select word.
    {.level = 1, .name = "DEMODSELECT", .order = 3, .kind = 308, .setting = true,
     .read = "integer", .write = "integer", .unit = "Index", .defaultValue = intValue(0),
     .shortText = "Source demodulator.", .endpoint = true, .bytes = 0, .range = 0, .offset = 4,
     .size = 0},
    {.level = 1, .name = "SCALE", .order = 4, .kind = 309, .setting = true, .read = "double",
     .write = "double", .precision = intValue(2),
     .shortText = "Scaling of the signal which is given out.", .endpoint = true, .bytes = 4,
     .range = 0, .offset = 8, .size = 4},
    {.level = 1, .name = "OFFSET", .order = 5, .kind = 310, .setting = true, .read = "double",
     .write = "double", .unit = "V", .precision = intValue(3), .defaultValue = doubleValue(0.0),
     .from = doubleValue(-kOffsetLimit), .to = doubleValue(kOffsetLimit),
     .shortText = "Value to be added to the output.",
     .detailed = "The offset value is applied after scaling.", .endpoint = true, .bytes = 4,
     .range = 0, .offset = 12, .size = 4},
};

// Stores the EPIds as consecutive little-endian 32-bit words in the node's auxiliary data. The
// position in the list is the link number that auxLinkNode and auxLinkEPId are later asked for.
void setSiblings(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                 std::initializer_list<int> epIds) {
    std::vector<std::uint8_t> bytes(4 * epIds.size());
    std::size_t at = 0;
    for (int epId : epIds) {
        writeLE<std::uint32_t>(bytes.data() + at, static_cast<std::uint32_t>(epId));
        at += 4;
    }
    DeviceStateEPNodeSetAux(device, node, static_cast<unsigned>(bytes.size()), bytes.data());
}

// The SCALE in signal units of the output a select node belongs to (its second sibling).
double scaleOf(impl::DeviceCore& device, const DeviceStateEPNode& selectNode) {
    // Works for OUTPUTSELECT and DEMODSELECT alike, because both keep SCALE at link 1. The result
    // follows the current shadow words, so a caller wanting the earlier reading must call this
    // before it stores.
    const DeviceStateEPNodePtr scale = auxLinkNode(device, selectNode, 1);
    return scale ? auxOutScaleInSignalUnits(device, *scale) : 0.0;
}

// False if either side is NaN, so such a reading is not announced as a change.
bool differs(double a, double b) {
    return a < b || a > b;
}

// The demodulator field limited to the demodulators there are (the 4-bit field without any).
std::uint32_t limitDemod(const DeviceState& state, std::int64_t demod) {
    // With 6 demodulators a request for 9 gives 5 and -2 gives 0. With more than 16 the limit is
    // 15, the largest value the field holds.
    const std::int64_t last = state.demodCount > 0 ? std::int64_t{state.demodCount} - 1 : 15;
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(demod, 0, std::min<std::int64_t>(last, 15)));
}

// Signal R on demodulator 3 gives 0x32, and Manual on demodulator 3 gives 0x80000030. Bits 8 to 30
// come out as 0, whatever the previous word held there.
std::uint32_t composeSelect(const AuxOutSignalCode& signal, std::uint32_t demodField) {
    return (signal.negative ? kAuxOutNegativeFlag : 0u) | (signal.field & 0xFu) |
           (demodField & 0xFu) << 4;
}

}  // namespace

std::int32_t auxOutOffsetCode(double volts) {
    // NaN would pass through std::clamp and make the integer conversion undefined, so it is mapped
    // to the lower limit.
    const double v = std::isnan(volts) ? -kOffsetLimit : std::clamp(volts, -kOffsetLimit,
                                                                     kOffsetLimit);
    // The formula amounts to volts / 10. Positive values scale by 32767 and the rest by 32768, so
    // 10 V gives 32767, -10 V gives -32768 and 1 V gives 3277. Offsets beyond 10 V simply continue
    // on the same line.
    const double x = (v + 10.0) * 0.05 * 2.0 - 1.0;
    const double code = x > 0.0 ? std::floor(x * 32767.0 + 0.5) : std::floor(x * 32768.0 + 0.5);
    return static_cast<std::int32_t>(code);
}

double auxOutOffsetVolts(std::uint32_t word) {
    // Low 24 bits, bit 23 the sign.
    const std::int32_t s = static_cast<std::int32_t>(word << 8) >> 8;
    // Must mirror the two scale factors of auxOutOffsetCode. The word 0x00FF8000 sign-extends to
    // -32768 and gives -10 V; code 3277 gives about 1.00009 V, the nearest step to 1 V.
    const double n = s > 0 ? s * (1.0 / 32767.0) : s * (1.0 / 32768.0);
    return (n + 1.0) * 0.5 * 20.0 - 10.0;
}

double auxOutValueVolts(std::uint32_t word) {
    // Unlike the offset, this word is unsigned: 0 is -10 V and 65535 is 10 V. Larger words are
    // limited to 65535 and so read 10 V.
    return std::min<std::uint32_t>(word, 65535) * 20.0 * (1.0 / 65535.0) - 10.0;
}

QXResult_enum createAuxOutsEPs(impl::DeviceCore& device, DeviceStateNodeGroup* group,
                               const std::shared_ptr<TreeNode>& root, std::uint16_t version,
                               const std::shared_ptr<FeatureItem*[]>& items,
                               std::uint32_t rangeCount) {
    if (rangeCount != 1) {
        return QX_ERROR_LENGTH;
    }
    DeviceState& state = *device.deviceState;
    // The list is refilled from the start on each build; without this reset, entries of an earlier
    // build would stay and use up its room.
    state.auxOutEPIdCount = 0;
    state.auxOutCount = items[0]->count;
    state.auxOutVersion = version;
    for (std::uint32_t n = 0; n < state.auxOutCount; ++n) {
        // The SCALE list has room for 32 outputs; further ones are not made at all, so that
        // no output exists without its sibling links.
        if (state.auxOutEPIdCount >= kMaxOutputs) {
            // With more than 32 instances the first 32 remain built and linked, but the call still
            // reports the error. auxOutCount keeps the full count, so loops over outputs should
            // use auxOutEPIdCount.
            return QX_ERROR_LENGTH;
        }
        const std::vector<BuiltNodeRow> built = buildNodeRows(
            device, group, root, kAuxOutRows, items.get(), rangeCount, static_cast<int>(n));
        const DeviceStateEPNodePtr& value = built[kValueRow].ep;
        const DeviceStateEPNodePtr& select = built[kOutputSelectRow].ep;
        const DeviceStateEPNodePtr& demod = built[kDemodSelectRow].ep;
        const DeviceStateEPNodePtr& scale = built[kScaleRow].ep;
        const DeviceStateEPNodePtr& offset = built[kOffsetRow].ep;

        // VALUE gets no writeNumber callback, as it only reports the output.
        value->updateData = AuxOutValueUpdateData;
        value->sendWrite = DeviceStateSendWrite;
        value->sendRead = DeviceStateSendReadRequest;
        value->readData = AuxOutValueReadData;
        select->updateData = AuxOutOutputSelectUpdateData;
        select->sendWrite = SendWriteWithPIDUpdate;
        select->sendRead = DeviceStateSendReadRequest;
        select->readData = AuxOutOutputSelectReadData;
        select->writeNumber = AuxOutOutputSelectWriteData;
        // DEMODSELECT has no send or update callbacks because it has no register. Its writes
        // travel with the OUTPUTSELECT node, and deliveries for that node announce it.
        demod->readData = AuxOutDemodSelectReadData;
        demod->writeNumber = AuxOutDemodSelectWriteData;
        scale->updateData = AuxOutScaleUpdateData;
        scale->sendWrite = DeviceStateSendWrite;
        scale->sendRead = DeviceStateSendReadRequest;
        scale->readData = AuxOutScaleReadData;
        scale->writeNumber = AuxOutScaleWriteData;
        offset->updateData = AuxOutOffsetUpdateData;
        offset->sendWrite = DeviceStateSendWrite;
        offset->sendRead = DeviceStateSendReadRequest;
        offset->readData = AuxOutOffsetReadData;
        offset->writeNumber = AuxOutOffsetWriteData;
        // DEMODSELECT is left out, since it has no word to clear or request. The other four start
        // from 0 until the device answers the requested read.
        for (const DeviceStateEPNodePtr* node : {&value, &select, &scale, &offset}) {
            storeWord(**node, 0);
            DeviceStateRequestRead(device, (*node)->epId);
        }
        state.auxOutEPIds[state.auxOutEPIdCount++] = scale->epId;

        // The order of these links is fixed by their users. Link 0 of SCALE and DEMODSELECT is the
        // select word, link 1 of both select nodes is SCALE, and OUTPUTSELECT alone has link 2,
        // the offset. Reordering one list silently redirects reads and writes to another node.
        setSiblings(device, scale, {select->epId, demod->epId});
        setSiblings(device, demod, {select->epId, scale->epId});
        setSiblings(device, select, {demod->epId, scale->epId, offset->epId});
    }
    return QX_SUCCESS;
}

QXResult_enum SendWriteWithPIDUpdate(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                     std::uint32_t address) {
    // The select word goes first, so that the PID update request comes after the word it concerns.
    // If this write fails, no update is requested.
    const QXResult_enum result = DeviceStateSendWrite(device, node, address);
    if (result != QX_SUCCESS) {
        return result;
    }
    const DeviceState& state = *device.deviceState;
    // Both an address and the enable are needed; otherwise the select word is written alone. The
    // request itself is a little-endian 32-bit 1.
    if (state.pidUpdateAddress != 0 && state.pidUpdateEnabled != 0) {
        const std::uint8_t one[4] = {1, 0, 0, 0};
        device.queueWriteBegin(state.pidUpdateAddress, 4);
        device.queueWriteData(one, 4);
    }
    return QX_SUCCESS;
}

QXResult_enum AuxOutValueReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                  std::uint16_t tagA, std::uint16_t tagB) {
    return readEncodedWord<auxOutValueVolts>(device, node, tagA, tagB);
}

QXResult_enum AuxOutValueUpdateData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                    const std::uint8_t* data, std::uint32_t length) {
    return updateEncodedWord<auxOutValueVolts>(device, node, data, length);
}

QXResult_enum AuxOutOutputSelectReadData(impl::DeviceCore& device,
                                         const DeviceStateEPNodePtr& node, std::uint16_t tagA,
                                         std::uint16_t tagB) {
    const AuxOutSelection selection = decodeAuxOutSelect(*device.deviceState, shadowWord(*node));
    return ReturnParamValueInteger(device.outputFifo, tagA, tagB, epIdOf(node),
                                   QX_REPLY_TO_REQUESTER, selection.signal);
}

QXResult_enum AuxOutOutputSelectWriteData(impl::DeviceCore& device,
                                          const DeviceStateEPNodePtr& node, std::uint16_t tagA,
                                          std::uint16_t tagB, double /*value*/,
                                          std::int64_t integer) {
    DeviceState& state = *device.deviceState;
    // Must be read before the new word is stored, because the same raw scale can read differently
    // under the new signal.
    const double before = scaleOf(device, *node);
    const std::uint32_t old = shadowWord(*node);
    // The write replaces the signal and keeps the demodulator, limited to those present. From 0x21
    // (Y, demodulator 2), writing -1 gives 0x80000020.
    std::uint32_t demodField = (old >> 4) & 0xFu;
    if (state.demodCount > 0) {
        demodField = std::min(demodField, state.demodCount - 1);
    }
    const std::uint32_t word = composeSelect(encodeAuxOutSignal(state, integer), demodField);
    const bool changed = word != old;
    storeWord(*node, word);
    // Marked even if the word is the same, so repeating a setting still schedules it for the
    // device.
    DeviceStateEPNodeSetChanged(state.epNodes, node);
    // The echo carries the selection decoded from the stored word, not the client's number: with 2
    // PLLs a request for 9 is echoed as 5.
    const int signal = decodeAuxOutSelect(state, word).signal;
    const QXResult_enum echoed = ReturnParamValueInteger(device.outputFifo, tagA, tagB,
                                                         epIdOf(node), QX_REPLY_TO_SUBSCRIBERS,
                                                         signal);
    if (echoed != QX_SUCCESS) {
        return echoed;
    }
    // Only a changed word clears the offset, so writing Manual again to an unchanged manual output
    // keeps the offset the client has set since.
    if (changed && signal == -1) {
        // A manual output starts without offset.
        if (const DeviceStateEPNodePtr offset = auxLinkNode(device, *node, 2)) {
            const QXResult_enum result =
                AuxOutOffsetWriteData(device, offset, 0, kNoRequester, 0.0, 0);
            if (result != QX_SUCCESS) {
                return result;
            }
        }
    }
    // The raw scale is untouched here; subscribers hear of SCALE only because its units changed
    // with the signal.
    if (differs(scaleOf(device, *node), before)) {
        return publishAuxOutScale(device, *node);
    }
    return QX_SUCCESS;
}

QXResult_enum AuxOutOutputSelectUpdateData(impl::DeviceCore& device,
                                           const DeviceStateEPNodePtr& node,
                                           const std::uint8_t* data, std::uint32_t length) {
    std::uint32_t word = 0;
    if (!deliveredWord(data, length, word)) {
        return QX_ERROR_LENGTH;
    }
    const std::uint32_t old = shadowWord(*node);
    // A word equal to the shadow, such as the device returning what was just written, ends here
    // without announcements.
    if (word == old) {
        return QX_SUCCESS;
    }
    const DeviceState& state = *device.deviceState;
    const double before = scaleOf(device, *node);
    // The node is not marked changed, since the word came from the device and need not be sent
    // back.
    storeWord(*node, word);
    const AuxOutSelection was = decodeAuxOutSelect(state, old);
    const AuxOutSelection now = decodeAuxOutSelect(state, word);
    // Comparing decoded selections rather than words keeps quiet about differences in unused bits
    // or in fields limited to the same value. Link 0 of OUTPUTSELECT is the DEMODSELECT node.
    if (now.demod != was.demod) {
        const QXResult_enum result = announceInteger(device, auxLinkEPId(*node, 0), now.demod);
        if (result != QX_SUCCESS) {
            return result;
        }
    }
    if (now.signal != was.signal) {
        const QXResult_enum result = announceInteger(device, node->epId, now.signal);
        if (result != QX_SUCCESS) {
            return result;
        }
    }
    if (differs(scaleOf(device, *node), before)) {
        return publishAuxOutScale(device, *node);
    }
    return QX_SUCCESS;
}

QXResult_enum AuxOutDemodSelectReadData(impl::DeviceCore& device,
                                        const DeviceStateEPNodePtr& node, std::uint16_t tagA,
                                        std::uint16_t tagB) {
    const DeviceStateEPNodePtr select = auxLinkNode(device, *node, 0);
    // Without the select node the word counts as 0, which reads as demodulator 0.
    const std::uint32_t word = select ? shadowWord(*select) : 0;
    return ReturnParamValueInteger(device.outputFifo, tagA, tagB, epIdOf(node),
                                   QX_REPLY_TO_REQUESTER,
                                   decodeAuxOutSelect(*device.deviceState, word).demod);
}

QXResult_enum AuxOutDemodSelectWriteData(impl::DeviceCore& device,
                                         const DeviceStateEPNodePtr& node, std::uint16_t tagA,
                                         std::uint16_t tagB, double /*value*/,
                                         std::int64_t integer) {
    DeviceState& state = *device.deviceState;
    const DeviceStateEPNodePtr select = auxLinkNode(device, *node, 0);
    if (!select) {
        return QX_WARNING_NOT_HANDLED;
    }
    const double before = scaleOf(device, *node);
    const std::uint32_t old = shadowWord(*select);
    const int signal = decodeAuxOutSelect(state, old).signal;
    // Decoding and encoding again carries the signal over while the demodulator is replaced: from
    // 0x02 (R, demodulator 0), writing 3 gives 0x32.
    const std::uint32_t word = composeSelect(encodeAuxOutSignal(state, signal),
                                             limitDemod(state, integer));
    storeWord(*select, word);
    // The select node is marked, not this one, because it owns the register. Its send callback
    // then also requests the PID update.
    DeviceStateEPNodeSetChanged(state.epNodes, select);
    const QXResult_enum echoed = ReturnParamValueInteger(
        device.outputFifo, tagA, tagB, epIdOf(node), QX_REPLY_TO_SUBSCRIBERS,
        decodeAuxOutSelect(state, word).demod);
    if (echoed != QX_SUCCESS) {
        return echoed;
    }
    if (differs(scaleOf(device, *node), before)) {
        return publishAuxOutScale(device, *node);
    }
    return QX_SUCCESS;
}

QXResult_enum AuxOutScaleReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                  std::uint16_t tagA, std::uint16_t tagB) {
    return ReturnParamValueDouble(device.outputFifo, tagA, tagB, epIdOf(node),
                                  QX_REPLY_TO_REQUESTER, auxOutScaleInSignalUnits(device, *node));
}

QXResult_enum AuxOutScaleWriteData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                   std::uint16_t tagA, std::uint16_t tagB, double value,
                                   std::int64_t /*integer*/) {
    DeviceState& state = *device.deviceState;
    const DeviceStateEPNodePtr select = auxLinkNode(device, *node, 0);
    // Signal -2 lies outside the selections with a factor, so without a select node the raw scale
    // becomes 0 and the echo is 0.
    AuxOutSelection selection{-2, 0};
    if (select) {
        selection = decodeAuxOutSelect(state, shadowWord(*select));
    }
    // Without a finite factor (X, Y or R on an input of unknown range) the raw scale stays.
    const std::optional<std::int32_t> raw =
        auxOutScaleFromSignal(state, value, selection.signal, selection.demod);
    if (raw) {
        storeWord(*node, static_cast<std::uint32_t>(*raw));
    }
    // The node is marked and echoed even when the raw scale was kept. The echo is computed back
    // from the stored word, so a client sees the rounded value: 0.3 on a manual output comes back
    // as 0.296875.
    DeviceStateEPNodeSetChanged(state.epNodes, node);
    return ReturnParamValueDouble(device.outputFifo, tagA, tagB, epIdOf(node),
                                  QX_REPLY_TO_SUBSCRIBERS, auxOutScaleInSignalUnits(device, *node));
}

QXResult_enum AuxOutScaleUpdateData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                    const std::uint8_t* data, std::uint32_t length) {
    const ShadowWordDelivery delivery = storeDeliveredWord(*node, data, length);
    if (!delivery.stored) {
        return delivery.result;
    }
    // The delivered count is converted under the select word held at this moment. If a new select
    // word arrives later, its own handler publishes SCALE again if the reading differs.
    return ReturnParamValueDouble(device.outputFifo, 0, kNoRequester, epIdOf(node),
                                  QX_REPLY_TO_SUBSCRIBERS, auxOutScaleInSignalUnits(device, *node));
}

QXResult_enum AuxOutOffsetReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                   std::uint16_t tagA, std::uint16_t tagB) {
    return readEncodedWord<auxOutOffsetVolts>(device, node, tagA, tagB);
}

QXResult_enum AuxOutOffsetWriteData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                    std::uint16_t tagA, std::uint16_t tagB, double value,
                                    std::int64_t integer) {
    // The decoder and encoder passed here must stay inverses up to rounding. The select handler
    // also comes through this path when it sets the offset to 0 for a manual output.
    return writeEncodedWord<auxOutOffsetVolts, auxOutOffsetCode>(device, node, tagA, tagB, value,
                                                                 integer);
}

QXResult_enum AuxOutOffsetUpdateData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                     const std::uint8_t* data, std::uint32_t length) {
    return updateEncodedWord<auxOutOffsetVolts>(device, node, data, length);
}

}  // namespace trlab
