/*
 * Builds the STATUS nodes from a constant row table, wires their callbacks, and turns register
 * deliveries into values for clients and modules. A delivery enters through a node's updateData,
 * is compared with the node's shadow bytes, and is stored and published only when it differs; the
 * echo register is the exception and is published on every delivery. Nodes without a register of
 * their own depend on another node through auxiliary links: the flag nodes are fed by
 * FLAGS/BINARY, three of the extremes read ADC0MIN's shadow, and ECHOREAD finds the queue of
 * ECHOWRITE. The timestamp has to be taken in before the extremes, whose handler passes it on as
 * the end of the block.
 */
#include "nodegroups/system/status.h"

#include <cstring>
#include <iterator>
#include <vector>

#include "device/device_core.h"
#include "device/device_log.h"
#include "device/state/bool_callbacks.h"
#include "device/state/command_handling.h"
#include "device/state/device_poll.h"
#include "device/state/ep_value_replies.h"
#include "device/state/shadow_word.h"
#include "device/state/value_reply.h"
#include "modules/handlers/kt5_lock_handler.h"
#include "modules/module_calls.h"
#include "modules/module_list.h"
#include "modules/module_param_ids.h"
#include "nodegroups/aux_links.h"
#include "nodegroups/demodulators/demod_settings.h"
#include "nodegroups/node_table.h"
#include "nodegroups/option_tables.h"
#include "nodegroups/system/echo_queue.h"
#include "tree/value_record.h"

namespace trlab {
namespace {

// Values are bit masks, so a word can match several entries: 0x100001 is "PLL unlocked" together
// with "PLL 1 locked". Bits 0 to 9 also have a flag node each; bits 10 to 12, 20 and 21 show up in
// BINARY alone.
constexpr NodeOptionSpec kFlagWordOptions[] = {
    {"PLL unlocked", 1, "b0"},
    {"HF clock unlocked", 2, "b1"},
    {"FX2 RX error", 4, "b2"},
    {"Package loss", 8, "b3"},
    {"Output 1 clipped", 16, "b4"},
    {"Output 2 clipped", 32, "b5"},
    {"Input 1 clipped", 64, "b6"},
    {"Input 2 clipped", 128, "b7"},
    {"Scope skipped a shot", 256, "b8"},
    {"FX2 TX buffer almost full", 512, "b9"},
    {"0", 1024, "b10"},
    {"PLL unlocked (version without de-bouncing)", 2048, "b11"},
    {"FX2 TX package lost", 4096, "b12"},
    {"PLL 1 locked", 0x100000, "b20"},
    {"PLL 2 locked", 0x200000, "b21"},
};
// In the flag nodes' tables 1 is the bad state, so a PLLLOCK of 1 reads "PLL not locked". Bits 20
// and 21 of the whole word run the other way: there a set bit means locked.
constexpr NodeOptionSpec kPllLockOptions[] = {{"PLL locked", 0}, {"PLL not locked", 1}};
constexpr NodeOptionSpec kDcmLockOptions[] = {{"DCM locked", 0}, {"DCM not locked", 1}};
constexpr NodeOptionSpec kFx2RxOptions[] = {{"Device receives", 0},
                                            {"Device does not receive", 1}};
constexpr NodeOptionSpec kPkgLossOptions[] = {{"no packet loss", 0}, {"packets are lost", 1}};
constexpr NodeOptionSpec kClippingOptions[] = {{"no clipping", 0}, {"clipping", 1}};
constexpr NodeOptionSpec kScopeSkippedOptions[] = {{"no data skipped", 0}, {"data skipped", 1}};
constexpr NodeOptionSpec kDemodLossOptions[] = {{"no demodulator data lost", 0},
                                                {"demodulator data lost", 1}};

// A flag node: bit `bit` of the published flag word, kept as a 0/1 word without a register.
constexpr NodeRow flagRow(int level, const char* name, std::int32_t order, NodeKind_enum kind,
                          const NodeOptionTable& (*options)(), const char* shortText,
                          const char* detailed = nullptr) {
    // A null name makes the row an instance, as for the two channels below MIXERCLIP and ADCCLIP.
    // No range, offset or size is given, since the value comes from the BINARY node's update; the
    // 4 bytes match the 0/1 word that update passes on.
    return {.level = level, .name = name,
            .naming = name != nullptr ? NodeNaming::kPlain : NodeNaming::kInstance,
            .order = order, .kind = kind, .read = "integer", .unit = "Boolean",
            .options = options, .shortText = shortText, .detailed = detailed, .endpoint = true,
            .bytes = 4};
}

// One extreme of a signal input in signed steps of 64 LSB. `bytes` sets both the shadow size and
// the size of the register window, so a row made with 0 has neither storage nor deliveries of its
// own.
constexpr NodeRow extremeRow(const char* name, std::int32_t order, NodeKind_enum kind,
                             const char* shortText, std::uint32_t bytes, int offset) {
    return {.level = 0, .name = name, .order = order, .kind = kind, .read = "integer",
            .unit = "64 LSB", .from = intValue(-127), .to = intValue(127), .shortText = shortText,
            .endpoint = true, .bytes = bytes, .range = 0, .offset = offset,
            .size = static_cast<int>(bytes)};
}

constexpr const char kMixerClipText[] = "Flag indicating that this mixer-channel is clipping.";
constexpr const char kAdcClipText[] = "Flag indicating that this ADC-channel is clipping.";

// The rows in creation order; the flag rows stand in bit order 0 to 9.
enum StatusRow : std::size_t {
    // These positions index the built rows, so they must follow the order of kStatusRows exactly;
    // a row moved in one place only would get another node's callbacks.
    kTimeRow, kFlagsRow, kBinaryRow, kFirstFlagRow,
    // Twelve rows lie between the first flag and FIFOLEVEL: ten flag nodes plus the two group rows
    // MIXERCLIP and ADCCLIP, which carry no bit.
    kFifoLevelRow = kFirstFlagRow + 12,
    kAdc0MinRow, kAdc0MaxRow, kAdc1MinRow, kAdc1MaxRow, kEchoWriteRow, kEchoReadRow,
};

// `offset` and `size` give a row's window within range 0: bytes 0 to 7 hold the time, 8 to 11 the
// flag word, 12 the FIFO level, 16 to 19 the four extremes, 32 to 35 the echo to write and 36 to
// 39 the echo to read. `order` starts again at 1 inside each group.
constexpr NodeRow kStatusRows[] = {
    {.level = 0, .name = "TIME", .order = 1, .kind = 40, .read = "double", .unit = "s",
     .precision = intValue(6), .shortText = "The current timestamp.", .endpoint = true,
     .bytes = 8, .range = 0, .offset = 0, .size = 8},
    {.level = 0, .name = "FLAGS", .order = 2, .kind = 41,
     .shortText = "Node containing some status flags."},
    {.level = 1, .name = "BINARY", .order = 1, .kind = 42, .read = "integer",
     .unit = "bit-coded", .options = &optionTable<kFlagWordOptions>,
     .shortText = "A binary representation of all flags.",
     .detailed = "When multiple flags are set the values are or-ed.", .endpoint = true,
     .bytes = 4, .range = 0, .offset = 8, .size = 4},
    flagRow(1, "PLLLOCK", 2, 43, &optionTable<kPllLockOptions>,
            "Flag indicating if the internal PLL for clock generation has locked."),
    flagRow(1, "DCMLOCK", 3, 44, &optionTable<kDcmLockOptions>,
            "Flag indicating if the internal digital clock manager (DCM) has locked."),
    flagRow(1, "FX2RX", 4, 45, &optionTable<kFx2RxOptions>,
            "Flag indicating if the device receives data via USB."),
    flagRow(1, "PKGLOSS", 5, 46, &optionTable<kPkgLossOptions>,
            "Flag indicating that the device lost data when sending via USB."),
    {.level = 1, .name = "MIXERCLIP", .order = 6, .kind = 47,
     .shortText = "Flags indicating that the internal mixer is clipping."},
    flagRow(2, nullptr, 1, 48, &optionTable<kClippingOptions>, kMixerClipText),
    flagRow(2, nullptr, 1, 48, &optionTable<kClippingOptions>, kMixerClipText),
    {.level = 1, .name = "ADCCLIP", .order = 7, .kind = 49,
     .shortText = "Flags indicating that the AD-converter is clipping."},
    flagRow(2, nullptr, 1, 50, &optionTable<kClippingOptions>, kAdcClipText),
    flagRow(2, nullptr, 1, 50, &optionTable<kClippingOptions>, kAdcClipText),
    flagRow(1, "SCOPESKIPPED", 8, 51, &optionTable<kScopeSkippedOptions>,
            "Flag indicating that scope data has been skipped.",
            "This happens when too much data is being sent over USB."),
    flagRow(1, "DEMODSAMPLELOSS", 9, 52, &optionTable<kDemodLossOptions>,
            "Flag indicating that demodulator data has been lost."),
    {.level = 0, .name = "FIFOLEVEL", .order = 3, .kind = 53, .read = "double",
     .unit = "Percent", .precision = intValue(2), .from = intValue(0), .to = intValue(100),
     .shortText = "Percentage of TX FIFO used.", .endpoint = true, .bytes = 1, .range = 0,
     .offset = 12, .size = 1},
    // One register word carries all four extremes; the other three have no window of their
    // own (a zero-size entry that no delivery matches) and read from ADC0MIN's shadow.
    extremeRow("ADC0MIN", 4, 54, "The minimum value on Signal Input 1 (ADC0) during 100 ms.", 4,
               16),
    extremeRow("ADC0MAX", 5, 55, "The maximum value on Signal Input 1 (ADC0) during 100 ms.", 0,
               0),
    extremeRow("ADC1MIN", 6, 56, "The minimum value on Signal Input 2 (ADC1) during 100 ms.", 0,
               0),
    extremeRow("ADC1MAX", 7, 57, "The maximum value on Signal Input 2 (ADC1) during 100 ms.", 0,
               0),
    {.level = 0, .name = "ECHOWRITE", .order = 8, .kind = 58, .write = "integer",
     .shortText = "32bits written to this node will be echoed back via ECHOREAD node.",
     .endpoint = true, .bytes = 0, .range = 0, .offset = 32, .size = 4},
    {.level = 0, .name = "ECHOREAD", .order = 9, .kind = 59, .read = "integer",
     .shortText = "32bits written to ECHOWRITE node are echoed here.", .endpoint = true,
     .bytes = 4, .range = 0, .offset = 36, .size = 4},
};

// Catches a row added to the table without its enumerator, or the reverse. It compares counts
// alone, so two swapped rows still compile.
static_assert(std::size(kStatusRows) == kEchoReadRow + 1);


// Must equal the number of flag endpoints between kFirstFlagRow and kFifoLevelRow: it sizes the id
// list filled during the build and bounds the fan-out of the flag word.
constexpr std::uint32_t kFlagNodeCount = 10;
// Also the number of bytes in the extremes' register word, one signed byte for each.
constexpr std::uint32_t kExtremeCount = 4;

// The stored 64-bit timestamp, or 0 when the shadow is too short to hold one.
std::uint64_t shadowU64(const DeviceStateEPNode& node) {
    return node.bytes.size() >= 8 ? readLE<std::uint64_t>(node.bytes.data()) : 0;
}

// Null when the node is missing, has no customisation or carries one of another type. The echo
// callbacks answer QX_ERROR_TIMEOUT in that case.
NodeCustomizationEchoWrite* echoQueueOf(const DeviceStateEPNodePtr& node) {
    return node ? dynamic_cast<NodeCustomizationEchoWrite*>(node->customization.get()) : nullptr;
}

}  // namespace

// Builds the rows first, then sets callbacks and links by row position. Links hold endpoint ids
// rather than pointers, so a list can be attached only after the nodes it names exist, and the
// callbacks look the nodes up again at run time.
QXResult_enum createStatusEPs(impl::DeviceCore& device, DeviceStateNodeGroup* group,
                              const std::shared_ptr<TreeNode>& root, std::uint16_t /*version*/,
                              const std::shared_ptr<FeatureItem*[]>& items,
                              std::uint32_t rangeCount) {
    if (rangeCount != 1) {
        return QX_ERROR_LENGTH;
    }
    // Before any endpoint, so that FLAGS/BINARY gets it attached; a rebuild keeps the one
    // the device already has.
    installDeviceModule<Kt5LockHandler>(device, 0);
    // The result has one entry per table row in table order, which is what makes the StatusRow
    // positions valid indices here.
    const std::vector<BuiltNodeRow> built =
        buildNodeRows(device, group, root, kStatusRows, items.get(), rangeCount, 0);
    auto ep = [&built](std::size_t row) { return built[row].ep; };

    DeviceStateEPNodePtr time = ep(kTimeRow);
    time->updateData = StatusTimeUpdateData;
    time->readData = StatusTimeReadData;

    DeviceStateEPNodePtr binary = ep(kBinaryRow);
    binary->updateData = StatusFlagsBinaryUpdateData;
    binary->readData = UInt32ReadData;
    binary->writeNumber = StatusFlagsBinaryWriteData;
    // The flag nodes' endpoint ids as little-endian words, where the position in the list is the
    // bit number in the flag word.
    std::uint8_t flagIds[4 * kFlagNodeCount] = {};
    std::uint32_t bit = 0;
    // The group rows have no endpoint and are passed over without advancing `bit`. PLLLOCK to
    // PKGLOSS take bits 0 to 3, MIXERCLIP itself takes none, and its two channels get bits 4 and
    // 5; ADCCLIP's channels follow with 6 and 7.
    for (std::size_t row = kFirstFlagRow; row < kFifoLevelRow; ++row) {
        if (DeviceStateEPNodePtr flag = ep(row)) {
            flag->readData = BoolReadData;
            flag->updateData = BoolUpdateData;
            writeLE<std::uint32_t>(flagIds + 4 * bit++, epIdOf(flag));
        }
    }
    // Attached after the loop, when the id list is complete; StatusFlagsBinaryUpdateData then
    // finds the node of a bit as link number `bit`.
    DeviceStateEPNodeSetAux(device, binary, sizeof flagIds, flagIds);

    DeviceStateEPNodePtr fifoLevel = ep(kFifoLevelRow);
    fifoLevel->updateData = StatusFifoLevelUpdateData;
    fifoLevel->readData = StatusFifoLevelReadData;

    // Only ADC0MIN gets an update callback, because its window is the one that receives the word
    // with all four extremes.
    ep(kAdc0MinRow)->updateData = StatusAdcUpdateData;
    // Ids in the byte order of the register word: minimum and maximum of input 1, then of input 2.
    // A node's place in this list is therefore also the index of its byte.
    std::uint8_t extremeIds[4 * kExtremeCount];
    for (std::uint32_t i = 0; i < kExtremeCount; ++i) {
        writeLE<std::uint32_t>(extremeIds + 4 * i, epIdOf(ep(kAdc0MinRow + i)));
    }
    // A second pass, because every one of the four nodes gets the full list, which the first pass
    // has to finish before it can be attached.
    for (std::uint32_t i = 0; i < kExtremeCount; ++i) {
        ep(kAdc0MinRow + i)->readData = StatusAdcReadData;
        DeviceStateEPNodeSetAux(device, ep(kAdc0MinRow + i), sizeof extremeIds, extremeIds);
    }

    // The node has no shadow bytes. What is sent comes from the queue instead, through its own
    // sendWrite callback, and each build starts with an empty queue.
    DeviceStateEPNodePtr echoWrite = ep(kEchoWriteRow);
    echoWrite->customization = std::make_shared<NodeCustomizationEchoWrite>();
    echoWrite->sendWrite = StatusEchoWriteSendWrite;
    echoWrite->writeNumber = StatusEchoWriteWriteData;

    // Link 0 of ECHOREAD names ECHOWRITE, so that an arriving echo can reach the queue and release
    // the next value.
    DeviceStateEPNodePtr echoRead = ep(kEchoReadRow);
    std::uint8_t echoWriteId[4];
    writeLE<std::uint32_t>(echoWriteId, epIdOf(echoWrite));
    DeviceStateEPNodeSetAux(device, echoRead, sizeof echoWriteId, echoWriteId);
    echoRead->updateData = StatusEchoReadUpdateData;
    echoRead->sendRead = DeviceStateSendReadRequest;
    echoRead->readData = UInt32ReadData;
    // The shadow gets a defined value for clients that read before the first echo arrives. The
    // read is requested last, once the callbacks that handle it are in place.
    storeWord(*echoRead, 0);
    DeviceStateRequestRead(device, echoRead->epId);
    return QX_SUCCESS;
}

// Answers with the count itself as an integer; no conversion to seconds happens here, although the
// node's unit is "s".
QXResult_enum StatusTimeReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                 std::uint16_t tagA, std::uint16_t tagB) {
    return ReturnParamValueInteger(device.outputFifo, tagA, tagB, epIdOf(node),
                                   QX_REPLY_TO_REQUESTER,
                                   static_cast<std::int64_t>(shadowU64(*node)));
}

// Handles the delivered time; a count equal to the stored one is not announced again.
QXResult_enum StatusTimeUpdateData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                   const std::uint8_t* data, std::uint32_t length) {
    if (length < 8 || node->bytes.size() < 8) {
        return QX_ERROR_LENGTH;
    }
    // The extension runs before the comparison, so the shared timestamp tracker sees every
    // delivery of sufficient length, even one that publishes nothing. StatusAdcUpdateData later
    // asks the same tracker for the last time.
    const std::uint64_t value =
        device.deviceState->statusTimestamp.extend(readLE<std::uint64_t>(data));
    if (value == shadowU64(*node)) {
        return QX_SUCCESS;
    }
    // Stored before it is announced, so a read returns the new time even when the announcement
    // fails.
    writeLE<std::uint64_t>(node->bytes.data(), value);
    return announceInteger(device, node->epId, static_cast<std::int64_t>(value));
}

// Takes the device's flag word through the modules and back: the raw word goes in, the lock
// handler's merged word comes out, and that merged word is what is stored, announced and split
// over the flag nodes.
QXResult_enum StatusFlagsBinaryUpdateData(impl::DeviceCore& device,
                                          const DeviceStateEPNodePtr& node,
                                          const std::uint8_t* data, std::uint32_t length) {
    std::uint32_t word = 0;
    if (!deliveredWord(data, length, word)) {
        return QX_ERROR_LENGTH;
    }
    // Has to come before the read-back below, which would otherwise return a word merged from the
    // previous delivery.
    setModulesInt64(node->modules, kModuleStatusFlags, 0, 0, std::int64_t{word});
    // Without its one lock handler the node has no merged word to show: nothing changes.
    std::int64_t merged = 0;
    const QXResult_enum found = getSingleModuleInt64(node->modules, kModuleStatusFlags, 0, merged);
    if (found != QX_SUCCESS) {
        return found;
    }
    // The merged word is compared, not the raw one, so a change in the lock bits alone is
    // published too. When nothing changed, the flag nodes are left alone as well.
    if (merged == static_cast<std::int64_t>(shadowWord(*node))) {
        return QX_SUCCESS;
    }
    storeWord(*node, static_cast<std::uint32_t>(merged));
    const QXResult_enum published = announceInteger(device, node->epId, merged);
    if (published != QX_SUCCESS) {
        return published;
    }
    // Hands each linked node its own bit. A merged word of 0x11 gives 1 to PLLLOCK (bit 0) and to
    // the first MIXERCLIP channel (bit 4), and 0 to the other eight.
    for (std::uint32_t bit = 0; bit < kFlagNodeCount; ++bit) {
        DeviceStateEPNodePtr flag =
            DeviceStateEPNodesGet(device.deviceState->epNodes, auxLinkEPId(*node, bit));
        // A flag node that is gone or has no update callback is skipped, so the remaining flags
        // still get their bits.
        if (!flag || !flag->updateData) {
            continue;
        }
        // The bit is packed like a register delivery of 4 bytes, so the flag nodes can use the
        // ordinary BoolUpdateData callback.
        std::uint8_t bitWord[4];
        writeLE<std::uint32_t>(bitWord, static_cast<std::uint32_t>((merged >> bit) & 1));
        const QXResult_enum result = flag->updateData(device, flag, bitWord, sizeof bitWord);
        if (result != QX_SUCCESS) {
            return result;
        }
    }
    return QX_SUCCESS;
}

QXResult_enum StatusFlagsBinaryWriteData(impl::DeviceCore& device,
                                         const DeviceStateEPNodePtr& node, std::uint16_t tagA,
                                         std::uint16_t tagB, double /*value*/,
                                         std::int64_t /*integer*/) {
    // The word is the device's, merged with the lock bits: a set only republishes it.
    std::int64_t merged = 0;
    const QXResult_enum found = getSingleModuleInt64(node->modules, kModuleStatusFlags, 0, merged);
    if (found != QX_SUCCESS) {
        return found;
    }
    // Brings the shadow in line with the word about to be published, so that a later read gives
    // the same value.
    storeWord(*node, static_cast<std::uint32_t>(merged));
    return ReturnParamValueInteger(device.outputFifo, tagA, tagB, epIdOf(node),
                                   QX_REPLY_TO_SUBSCRIBERS, merged);
}

// Scales the stored byte to percent: 51 reads as 20 %, 255 as 100 %. An empty shadow reads as 0.
QXResult_enum StatusFifoLevelReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                      std::uint16_t tagA, std::uint16_t tagB) {
    const std::uint8_t level = node->bytes.empty() ? 0 : node->bytes[0];
    return ReturnParamValueDouble(device.outputFifo, tagA, tagB, epIdOf(node),
                                  QX_REPLY_TO_REQUESTER, level * kFifoLevelScale);
}

// Publishes the level when its byte changed. The raw bytes are compared, which avoids comparing
// scaled doubles.
QXResult_enum StatusFifoLevelUpdateData(impl::DeviceCore& device,
                                        const DeviceStateEPNodePtr& node, const std::uint8_t* data,
                                        std::uint32_t length) {
    if (length < 1 || node->bytes.empty()) {
        return QX_ERROR_LENGTH;
    }
    const std::uint8_t level = data[0];
    if (level == node->bytes[0]) {
        return QX_SUCCESS;
    }
    node->bytes[0] = level;
    // No client asked for this value, hence tag 0 and kNoRequester; it goes to the subscribers.
    return ReturnParamValueDouble(device.outputFifo, 0, kNoRequester, epIdOf(node),
                                  QX_REPLY_TO_SUBSCRIBERS, level * kFifoLevelScale);
}

// Serves all four extremes from ADC0MIN's shadow. The node looks for its own id in the shared
// list, and the position found is its byte: ADC1MIN finds itself at 2 and reads byte 2.
QXResult_enum StatusAdcReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                std::uint16_t tagA, std::uint16_t tagB) {
    std::uint32_t index = 0;
    while (index < kExtremeCount && auxLinkEPId(*node, index) != node->epId) {
        ++index;
    }
    if (index == kExtremeCount) {
        return QX_WARNING_NOT_HANDLED;
    }
    // Link 0 is ADC0MIN, for ADC0MIN itself too, so no case needs separate handling.
    DeviceStateEPNodePtr source =
        DeviceStateEPNodesGet(device.deviceState->epNodes, auxLinkEPId(*node, 0));
    if (!source || source->bytes.size() < kExtremeCount) {
        return QX_WARNING_NOT_HANDLED;
    }
    // The byte is signed: 0x81 has to go out as -127, where without the cast it would read as 129.
    return ReturnParamValueInteger(device.outputFifo, tagA, tagB, epIdOf(node),
                                   QX_REPLY_TO_REQUESTER,
                                   static_cast<std::int8_t>(source->bytes[index]));
}

// Splits one register word into four extremes, for the clients through the linked nodes and for
// the modules as scaled values. The shadow belongs to ADC0MIN and is also what StatusAdcReadData
// reads.
QXResult_enum StatusAdcUpdateData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                  const std::uint8_t* data, std::uint32_t length) {
    if (length < kExtremeCount || node->bytes.size() < kExtremeCount) {
        return QX_ERROR_LENGTH;
    }
    // A full reply FIFO costs the clients this block's extremes, never the modules: every
    // extreme and the block's end go to them all the same (an impedance channel that missed
    // the block would take another block's overloads for its time).
    QXResult_enum published = QX_SUCCESS;
    for (std::uint32_t i = 0; i < kExtremeCount; ++i) {
        // An unchanged byte is neither announced nor passed to the modules, which already received
        // that value.
        if (data[i] == node->bytes[i]) {
            continue;
        }
        const std::int8_t value = static_cast<std::int8_t>(data[i]);
        // After the first failed announcement no further one is tried, and that first result is
        // kept for the return value.
        if (published == QX_SUCCESS) {
            published = announceInteger(device, auxLinkEPId(*node, i), value);
        }
        // Even positions are minima and odd ones maxima, and half the position is the input: i = 3
        // is the maximum of input index 1. A byte of -64 reaches the modules as about -0.504.
        setModulesDouble(node->modules, (i % 2 == 0) ? kModuleAdcMin : kModuleAdcMax, i / 2, 0,
                         value * kAdcExtremeScale);
    }
    // On a full reply FIFO the whole shadow stays, so the next delivery publishes again.
    if (published == QX_SUCCESS) {
        std::memcpy(node->bytes.data(), data, kExtremeCount);
    }
    // The extremes come after the time in the block: the block that ends at that time is in
    // whole (the impedance channels hold their results until the blocks of their time are).
    const std::uint64_t end = device.deviceState->statusTimestamp.last();
    // A last time of 0 names no block, so the modules are not told of an end.
    if (end != 0) {
        setModulesInt64(node->modules, kModuleStatusBlockEnd, 0, 0,
                        static_cast<std::int64_t>(end));
    }
    return published;
}

// Accepts a client's value into the queue. The reply confirms that it was queued, not that the
// device has it; the write itself happens in StatusEchoWriteSendWrite.
QXResult_enum StatusEchoWriteWriteData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                       std::uint16_t tagA, std::uint16_t tagB, double /*value*/,
                                       std::int64_t integer) {
    NodeCustomizationEchoWrite* queue = echoQueueOf(node);
    if (queue == nullptr) {
        return QX_ERROR_TIMEOUT;
    }
    // Only the low 32 bits are kept: -1 is queued as 0xFFFFFFFF and confirmed as 4294967295.
    const auto value = static_cast<std::uint32_t>(integer);
    // A refused value leaves the node unmarked and is not published to subscribers.
    if (!queue->queueEcho(value)) {
        return QX_WARNING_OVERFLOW;
    }
    // Marks the node as having something to send, which has to follow the queueing so that the
    // value is there to be taken.
    DeviceStateEPNodeSetChanged(device.deviceState->epNodes, node);
    return ReturnParamValueInteger(device.outputFifo, tagA, tagB, epIdOf(node),
                                   QX_REPLY_TO_SUBSCRIBERS, std::int64_t{value});
}

// Sends at most one value per call. With 5 and 6 queued, 5 is written and 6 stays until the echo
// of 5 makes StatusEchoReadUpdateData mark the node again.
QXResult_enum StatusEchoWriteSendWrite(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                       std::uint32_t address) {
    // Without a register address nothing can be written. The queue is not touched, so its oldest
    // value stays unsent instead of being marked in flight.
    if (address == 0) {
        return QX_SUCCESS;
    }
    NodeCustomizationEchoWrite* queue = echoQueueOf(node);
    if (queue == nullptr) {
        return QX_ERROR_TIMEOUT;
    }
    std::uint32_t value = 0;
    // An empty queue or a value still in flight is a normal case: nothing is written and the call
    // succeeds.
    if (queue->takeNextEcho(&value)) {
        std::uint8_t word[4];
        writeLE<std::uint32_t>(word, value);
        device.queueWriteBegin(address, sizeof word);
        device.queueWriteData(word, sizeof word);
    }
    return QX_SUCCESS;
}

// Takes in an echo, removes the matching value from ECHOWRITE's queue and publishes what the
// device sent. Unlike the other updates here it requires exactly 4 bytes.
QXResult_enum StatusEchoReadUpdateData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                       const std::uint8_t* data, std::uint32_t length) {
    if (length != 4) {
        return QX_ERROR_LENGTH;
    }
    const std::uint32_t value = readLE<std::uint32_t>(data);
    DeviceStateEPNodePtr echoWrite =
        DeviceStateEPNodesGet(device.deviceState->epNodes, auxLinkEPId(*node, 0));
    NodeCustomizationEchoWrite* queue = echoQueueOf(echoWrite);
    if (queue == nullptr) {
        return QX_ERROR_TIMEOUT;
    }
    // True means that values are still waiting, so ECHOWRITE is marked again to send the next one.
    if (queue->matchEcho(value)) {
        DeviceStateEPNodeSetChanged(device.deviceState->epNodes, echoWrite);
    }
    // There is no comparison with the shadow: two equal echoes in a row are both announced, so a
    // client that wrote the same value twice sees two answers. An echo that did not match is
    // published as well.
    storeWord(*node, value);
    return announceInteger(device, node->epId, std::int64_t{value});
}

}  // namespace trlab
