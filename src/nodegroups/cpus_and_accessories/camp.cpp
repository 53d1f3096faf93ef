/*
 * Presents a current amplifier on an Xport port as five endpoints, although its four settings
 * share one 64-bit control register that belongs to R. Each endpoint keeps a small value in its
 * shadow, and the siblings find each other through a block of endpoint ids. A delivery for R is
 * decoded and spread over the four settings; a client's set stores one value and marks R, whose
 * send callback gathers all four and writes the whole register. AVAILABLE gates both directions:
 * while it is 0, deliveries are ignored, sets are not stored and nothing is sent.
 */
#include "nodegroups/cpus_and_accessories/camp.h"

#include <array>

#include "device/device_core.h"
#include "device/state/command_handling.h"
#include "device/state/device_poll.h"
#include "device/state/shadow_word.h"
#include "device/state/value_reply.h"
#include "nodegroups/aux_links.h"
#include "nodegroups/cpus_and_accessories/camp_control_word.h"
#include "nodegroups/cpus_and_accessories/xports.h"
#include "nodegroups/node_table.h"

namespace trlab {
namespace {

// clang-format off
constexpr NodeOptionSpec kAvailableOptions[] = {{"KT5CA is not connected", 0},
                                                {"KT5CA is connected", 1}};
// The numbers are ohms as clients see them, with 0 for the open position. The shadow of R holds
// the result of CAmpShuntIndex instead, and CAmpShuntOhms converts it back for replies.
constexpr NodeOptionSpec kShuntOptions[] = {
    {"open, high ohmic", 0}, {"10 Ohm", 10},       {"100 Ohm", 100},   {"1 kOhm", 1000},
    {"10 kOhm", 10000},      {"100 kOhm", 100000}, {"1 MOhm", 1000000}};
constexpr NodeOptionSpec kGainOptions[] = {{"Factor 1 gain", 1}, {"Factor 10 gain", 10}};
constexpr NodeOptionSpec kCouplingOptions[] = {{"AC coupling", 0}, {"DC coupling", 1}};
constexpr NodeOptionSpec kInputOptions[] = {{"Differential inputs", 0},
                                            {"Single-ended inputs", 1}};

// The register range of the table: the XPORTS item.
constexpr int kPortRange = 0;

constexpr NodeRow kAvailableRow = {
    .level = 0, .name = "AVAILABLE", .order = 1, .kind = 321, .read = "integer",
    .unit = "Boolean", .defaultValue = intValue(0), .options = &optionTable<kAvailableOptions>,
    .shortText = "1 when KT5CA is connected to the corresponding Xport port.", .endpoint = true,
    .bytes = 4, .range = kPortRange, .offset = kXportIdOffset, .size = 4};
// Shadow and register are both 8 bytes long but hold different things: the shadow has the compact
// shunt value, the register the packed settings of all four nodes. Neither may be copied into the
// other directly.
constexpr NodeRow kRRow = {
    .level = 0, .name = "R", .order = 2, .kind = 322, .setting = true, .read = "integer",
    .write = "integer", .unit = "Ohm", .defaultValue = intValue(0),
    .options = &optionTable<kShuntOptions>, .shortText = "Chooses a value for the shunt-resistor.",
    .endpoint = true, .bytes = 8, .range = kPortRange, .offset = kXportControlOffset, .size = 8};
// With no register range, this endpoint has nothing of its own to read or send; its value travels
// in R's register. The same holds for DC and SINGLEENDED.
constexpr NodeRow kGainRow = {
    .level = 0, .name = "GAIN", .order = 3, .kind = 323, .setting = true, .read = "integer",
    .write = "integer", .unit = "Gain", .defaultValue = intValue(1),
    .options = &optionTable<kGainOptions>, .shortText = "Switches between factor 1 and 10 gain.",
    .endpoint = true, .bytes = 8, .range = kNoRange, .size = 0};
constexpr NodeRow kDCRow = {
    .level = 0, .name = "DC", .order = 4, .kind = 324, .setting = true, .read = "integer",
    .write = "integer", .unit = "Boolean", .defaultValue = intValue(0),
    .options = &optionTable<kCouplingOptions>,
    .shortText = "Switches between AC coupling and DC coupling.", .endpoint = true, .bytes = 8,
    .range = kNoRange, .size = 0};
constexpr NodeRow kSingleEndedRow = {
    .level = 0, .name = "SINGLEENDED", .order = 5, .kind = 325, .setting = true,
    .read = "integer", .write = "integer", .unit = "Boolean", .defaultValue = intValue(0),
    .options = &optionTable<kInputOptions>,
    .shortText = "Switches between differential and single-ended input.", .endpoint = true,
    .bytes = 8, .range = kNoRange, .size = 0};
// clang-format on

// Positions in the aux block of the siblings' EPIds.
enum Sibling : int { kAvailable, kR, kGain, kDC, kSingleEnded, kSiblings };

// Compact values are 64-bit little-endian numbers. A shadow that is too short reads as 0, and
// storeValue leaves such a shadow untouched.
std::int64_t storedValue(const DeviceStateEPNode& node) {
    return node.bytes.size() >= 8 ? readLE<std::int64_t>(node.bytes.data()) : 0;
}

void storeValue(DeviceStateEPNode& node, std::int64_t value) {
    if (node.bytes.size() >= 8) {
        writeLE<std::int64_t>(node.bytes.data(), value);
    }
}

// Works only for nodes that carry the sibling block, which createCAmpEPs gives to the four
// settings. If the AVAILABLE node cannot be found, the amplifier counts as unplugged.
bool available(impl::DeviceCore& device, const DeviceStateEPNode& node) {
    const DeviceStateEPNodePtr avail = auxLinkNode(device, node, kAvailable);
    return avail && shadowWord(*avail) != 0;
}

QXResult_enum publish(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                      std::int64_t value) {
    return ReturnParamValueInteger(device.outputFifo, 0, kNoRequester, epIdOf(node),
                                   QX_REPLY_TO_SUBSCRIBERS, value);
}

// Unlike publish, this answers one client's get: it keeps the request's tags and goes to the
// requester alone.
QXResult_enum answer(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                     std::uint16_t tagA, std::uint16_t tagB, std::int64_t value) {
    return ReturnParamValueInteger(device.outputFifo, tagA, tagB, epIdOf(node),
                                   QX_REPLY_TO_REQUESTER, value);
}

// What a stored compact value shows to clients, by node.
using ClientValue = std::int64_t (*)(std::int64_t stored);
std::int64_t boolValue(std::int64_t stored) { return stored != 0 ? 1 : 0; }

// A device-delivered compact value: stored and published when it changed.
QXResult_enum subUpdate(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                        std::int64_t value, ClientValue shown) {
    // A missing sibling counts as success, so the caller carries on with the remaining settings.
    // An unchanged value is not published again.
    if (!node || value == storedValue(*node)) {
        return QX_SUCCESS;
    }
    storeValue(*node, value);
    return publish(device, node, shown(value));
}

QXResult_enum CAmpAvailUpdateData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                  const std::uint8_t* data, std::uint32_t length) {
    if (length != 4) {
        return QX_ERROR_LENGTH;
    }
    // The shadow keeps a flag of 0 or 1, not the id that was read, because available() and the
    // comparison below rely on it. Any id other than the current amplifier's gives 0.
    const std::uint32_t flag = readLE<std::uint32_t>(data) == kXportIdCurrentAmp ? 1 : 0;
    // Subscribers hear only of plugging and unplugging, not of each repeated read with the same
    // outcome.
    if (flag == shadowWord(*node)) {
        return QX_SUCCESS;
    }
    storeWord(*node, flag);
    return publish(device, node, flag);
}

QXResult_enum CAmpControlUpdateData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                    const std::uint8_t* data, std::uint32_t length) {
    if (length != 8) {
        return QX_ERROR_LENGTH;
    }
    // Without the amplifier the register contents are not taken as its settings. The delivery is
    // accepted but dropped, so the shadows keep their last values.
    if (!available(device, *node)) {
        return QX_SUCCESS;
    }
    const CAmpSettings read = CAmpDecodeControl(readLE<std::uint64_t>(data));
    // One register delivery updates four endpoints, each with the conversion that fits its compact
    // value. The first failing publish ends the chain, and the siblings after it keep their old
    // values until a later delivery.
    QXResult_enum result = subUpdate(device, node, read.shunt, CAmpShuntOhms);
    if (result == QX_SUCCESS) {
        result = subUpdate(device, auxLinkNode(device, *node, kGain), read.gain, CAmpGainFactor);
    }
    if (result == QX_SUCCESS) {
        result = subUpdate(device, auxLinkNode(device, *node, kDC), read.dc, boolValue);
    }
    if (result == QX_SUCCESS) {
        result = subUpdate(device, auxLinkNode(device, *node, kSingleEnded), read.singleEnded,
                           boolValue);
    }
    return result;
}

// A client's set: the compact value is stored and R marked for sending while the amplifier
// is plugged in (also when nothing changed, so the register is sent again); the echo shows
// the snapped value either way.
QXResult_enum writeSetting(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                           std::uint16_t tagA, std::uint16_t tagB, std::int64_t value,
                           ClientValue shown) {
    if (available(device, *node)) {
        storeValue(*node, value);
        // Whichever setting was changed, R is the node to mark, since it alone has the send
        // callback for the shared register. The new value is stored first because that callback
        // reads the shadows.
        if (const DeviceStateEPNodePtr r = auxLinkNode(device, *node, kR)) {
            DeviceStateEPNodeSetChanged(device.deviceState->epNodes, r);
        }
    }
    // While the amplifier is unplugged the echo still shows the converted request, but the shadow
    // was not changed, so a following get answers with the earlier value.
    return ReturnParamValueInteger(device.outputFifo, tagA, tagB, epIdOf(node),
                                   QX_REPLY_TO_SUBSCRIBERS, shown(value));
}

QXResult_enum CAmpRWriteData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                             std::uint16_t tagA, std::uint16_t tagB, double /*value*/,
                             std::int64_t integer) {
    // The request in ohms is converted before storing, so the shadow holds only compact values;
    // passing the raw number on would break both the replies and the control word.
    return writeSetting(device, node, tagA, tagB, CAmpShuntIndex(integer), CAmpShuntOhms);
}

QXResult_enum CAmpGainWriteData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                std::uint16_t tagA, std::uint16_t tagB, double /*value*/,
                                std::int64_t integer) {
    return writeSetting(device, node, tagA, tagB, CAmpGainIndex(integer), CAmpGainFactor);
}

// Serves both DC and SINGLEENDED. Any number other than 0 is stored as 1, so a set of 5 is echoed
// as 1.
QXResult_enum CAmpBoolWriteData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                std::uint16_t tagA, std::uint16_t tagB, double /*value*/,
                                std::int64_t integer) {
    return writeSetting(device, node, tagA, tagB, integer != 0 ? 1 : 0, boolValue);
}

QXResult_enum CAmpRReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                            std::uint16_t tagA, std::uint16_t tagB) {
    // The answer comes from the shadow and needs no register read, so it also works while the
    // amplifier is unplugged.
    return answer(device, node, tagA, tagB, CAmpShuntOhms(storedValue(*node)));
}

QXResult_enum CAmpGainReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                               std::uint16_t tagA, std::uint16_t tagB) {
    return answer(device, node, tagA, tagB, CAmpGainFactor(storedValue(*node)));
}

QXResult_enum CAmpBoolReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                               std::uint16_t tagA, std::uint16_t tagB) {
    return answer(device, node, tagA, tagB, boolValue(storedValue(*node)));
}

QXResult_enum CAmpControlSendWrite(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                   std::uint32_t address) {
    // Reports success without queueing anything, so a mark left from before unplugging writes
    // nothing to the port.
    if (!available(device, *node)) {
        return QX_SUCCESS;
    }
    CAmpSettings settings;
    settings.shunt = storedValue(*node);
    // The register is always written as a whole, so the siblings' current values have to be
    // included even if only one setting changed. A sibling that cannot be found contributes 0.
    const auto valueOf = [&](Sibling which) {
        const DeviceStateEPNodePtr s = auxLinkNode(device, *node, which);
        return s ? storedValue(*s) : 0;
    };
    settings.gain = valueOf(kGain);
    settings.dc = valueOf(kDC);
    settings.singleEnded = valueOf(kSingleEnded);
    // storedValue turns a short shadow into 0, which would look like a valid shunt setting; this
    // check keeps it from being sent.
    if (node->bytes.size() < 8) {
        return QX_ERROR_LENGTH;
    }
    // Address 0 means there is no register to write to, and counts as success.
    if (address == 0) {
        return QX_SUCCESS;
    }
    std::uint8_t bytes[8];
    writeLE<std::uint64_t>(bytes, CAmpControlRegister(CAmpControlWord(settings)));
    // The announced length and the bytes queued after it must agree; both are the full 8 bytes of
    // the register.
    device.queueWriteBegin(address, 8);
    device.queueWriteData(bytes, 8);
    return QX_SUCCESS;
}

}  // namespace

void createCAmpEPs(impl::DeviceCore& device, DeviceStateNodeGroup* group,
                   const std::shared_ptr<TreeNode>& camp, FeatureItem* item, std::uint32_t port) {
    // The rows refer to range 0, so the port's item is passed as an array of one, and the port
    // number picks the window within it.
    FeatureItem* const items[] = {item};
    const int instance = static_cast<int>(port);
    const DeviceStateEPNodePtr avail =
        createNodeRowEP(device, group, camp, kAvailableRow, items, 1, instance);
    avail->updateData = CAmpAvailUpdateData;
    avail->sendRead = DeviceStateSendReadRequest;
    avail->readData = XportBoolReadData;
    // Starting at 0 keeps the settings locked until a delivery has shown the amplifier's id: until
    // then client sets are echoed but not stored.
    storeWord(*avail, 0);
    DeviceStateRequestRead(device, avail->epId);

    const DeviceStateEPNodePtr r = createNodeRowEP(device, group, camp, kRRow, items, 1, instance);
    // R is the only node with both an update and a send callback for the control register, so it
    // handles the traffic of GAIN, DC and SINGLEENDED as well.
    r->updateData = CAmpControlUpdateData;
    r->sendWrite = CAmpControlSendWrite;
    r->sendRead = DeviceStateSendReadRequest;
    r->readData = CAmpRReadData;
    r->writeNumber = CAmpRWriteData;
    DeviceStateRequestRead(device, r->epId);

    // Settings without a register of their own: instance 0, no delivery reaches them.
    const DeviceStateEPNodePtr gain = createNodeRowEP(device, group, camp, kGainRow, items, 1, 0);
    gain->readData = CAmpGainReadData;
    gain->writeNumber = CAmpGainWriteData;
    const DeviceStateEPNodePtr dc = createNodeRowEP(device, group, camp, kDCRow, items, 1, 0);
    const DeviceStateEPNodePtr single =
        createNodeRowEP(device, group, camp, kSingleEndedRow, items, 1, 0);
    // These nodes get no update or send callbacks: new values reach them through subUpdate, and
    // their sets leave through R.
    for (const DeviceStateEPNodePtr& node : {dc, single}) {
        node->readData = CAmpBoolReadData;
        node->writeNumber = CAmpBoolWriteData;
    }

    // The block holds five 32-bit endpoint ids, 20 bytes in all, each at 4 times its Sibling
    // position; GAIN's id, for example, starts at byte 8. It can be filled only after all five
    // endpoints exist.
    std::array<std::uint8_t, 4 * kSiblings> ids{};
    // The order must match the Sibling enum, or a lookup would return the wrong node.
    const DeviceStateEPNodePtr all[kSiblings] = {avail, r, gain, dc, single};
    for (int i = 0; i < kSiblings; ++i) {
        writeLE<std::int32_t>(ids.data() + 4 * i, all[i]->epId);
    }
    // AVAILABLE gets no block, as its update callback works on its own node alone. Each of the
    // others needs it, at least to check AVAILABLE.
    for (const DeviceStateEPNodePtr& node : {r, gain, dc, single}) {
        DeviceStateEPNodeSetAux(device, node, static_cast<unsigned>(ids.size()), ids.data());
    }
}

}  // namespace trlab
