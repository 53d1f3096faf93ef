/*
 * Builds a tree node for each digital I/O port, with six settings and an input stream, and carries
 * values between clients and registers. A setting is kept as its raw register word in the
 * endpoint's shadow, and its conversion pair turns that word into the client's number and back. A
 * client's set stores the word and marks the endpoint as changed, while a delivery from the device
 * replaces the word; both report the resulting value to subscribers. Input samples bypass these
 * conversions and go from the delivery into the endpoint's stream.
 */
#include "nodegroups/auxiliary_io/dios.h"

#include <vector>

#include "device/bringup/create_ep.h"
#include "device/device_core.h"
#include "device/state/bool_callbacks.h"
#include "device/state/command_handling.h"
#include "device/state/device_poll.h"
#include "device/state/ep_value_replies.h"
#include "device/state/shadow_word.h"
#include "device/state/value_reply.h"
#include "nodegroups/auxiliary_io/io_samples.h"
#include "nodegroups/node_table.h"
#include "nodegroups/option_tables.h"
#include "tree/value_record.h"

namespace trlab {
namespace {

constexpr NodeOptionSpec kExtClkOptions[] = {{"Internal clock", 0}, {"External clock", 1}};
constexpr NodeOptionSpec kDriveOptions[] = {{"Drive off", 0},
                                            {"Drive lower 8 bits", 1},
                                            {"Drive higher 8 bits", 2},
                                            {"Drive all 16 bits", 3}};

// Default and limits are client values, not register words: DRIVE's default 0 corresponds to the
// register word 3.
constexpr NodeRow settingRow(const char* name, std::int32_t order, NodeKind_enum kind,
                             const char* shortText, std::int64_t from, std::int64_t to,
                             std::int64_t defaultValue, int offset,
                             const NodeOptionTable& (*options)() = nullptr) {
    return {.level = 1, .name = name, .order = order, .kind = kind, .setting = true,
            .read = "integer", .write = "integer", .defaultValue = intValue(defaultValue),
            .from = intValue(from), .to = intValue(to), .options = options,
            .shortText = shortText, .endpoint = true, .bytes = 4, .range = 0, .offset = offset,
            .size = 4};
}

// One port, in creation order: its node, the six settings in register window n of range 0,
// then INPUT, fed from windows 2n and 2n+1 of range 1.
enum DioRow : std::size_t {
    // These positions index the result of buildNodeRows in createDIOsEPs, so they must keep the
    // order of kDioRows. A row added to only one of the two would attach callbacks to the wrong
    // endpoints.
    kInstanceRow, kExtClkRow, kDecimationRow, kDriveRow, kOutputRow, kSync0Row, kSync1Row,
    kInputRow,
};
constexpr NodeRow kDioRows[] = {
    {.level = 0, .naming = NodeNaming::kInstance, .order = 1, .kind = 289,
     .shortText = "Nodes of a DIO."},
    {.level = 1, .name = "EXTCLK", .order = 1, .kind = 290, .setting = true, .read = "integer",
     .write = "integer", .unit = "Boolean", .defaultValue = intValue(0),
     .options = &optionTable<kExtClkOptions>,
     .shortText = "Selects whether an external clock source should be used.",
     .detailed = "The external clock needs to be applied to the DIO connector when this node is "
                 "set to 1.",
     .endpoint = true, .bytes = 4, .range = 0, .offset = 0, .size = 4},
    settingRow("DECIMATION", 2, 291, "Decimation for the sample rate of the DIO.", 0, 65535, 256,
               4),
    settingRow("DRIVE", 3, 292, "Selects if the outputs should be driven.", 0, 3, 0, 8,
               &optionTable<kDriveOptions>),
    settingRow("OUTPUT", 4, 293, "Bits to output.", 0, 65535, 0, 12),
    settingRow("SYNCSELECT0", 5, 294, "Source to output the sync signal on bit 0.", 0, 8, 8, 16),
    settingRow("SYNCSELECT1", 6, 295, "Source to output the sync signal on bit 1.", 0, 8, 8, 20),
    {.level = 1, .name = "INPUT", .order = 7, .kind = 296, .read = "DIO sample",
     .stream = "DIO sample", .shortText = "Samples of the input.", .endpoint = true,
     .bytes = kDIOSampleSize, .range = 1, .offset = 0, .size = 12, .instancesPerUnit = 2},
};

// The number is the same as register word and as client value, so both directions of the sync
// conversion can return it. It is also the preset and the upper limit of both selectors.
constexpr std::uint32_t kNoSync = 8;

// One setting of the port: its register word in the shadow, the client value it stands for
// and the word a client value asks for.
using ValueOfWord = std::int64_t (*)(impl::DeviceCore&, std::uint32_t word);
using WordOfValue = std::uint32_t (*)(impl::DeviceCore&, std::int64_t value);

// The two functions need not be exact inverses. A set answers with value(word(x)), so the client
// sees what was really kept: asking for a DECIMATION of 70000 stores 65535 and reports 65535.
struct DioSetting {
    ValueOfWord value;
    WordOfValue word;
};

// The setting is a template argument, so each conversion pair gets plain callbacks that carry no
// state of their own. A get is answered from the shadow without a register access; until a
// delivery or a set replaces it, that is the preset.
template <const DioSetting& S>
QXResult_enum settingRead(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                          std::uint16_t tagA, std::uint16_t tagB) {
    return ReturnParamValueInteger(device.outputFifo, tagA, tagB, epIdOf(node),
                                   QX_REPLY_TO_REQUESTER, S.value(device, shadowWord(*node)));
}

template <const DioSetting& S>
QXResult_enum settingWrite(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                           std::uint16_t tagA, std::uint16_t tagB, double /*value*/,
                           std::int64_t integer) {
    const std::uint32_t word = S.word(device, integer);
    if (word != shadowWord(*node)) {
        storeWord(*node, word);
    }
    // This stands outside the comparison, so setting the same value again still marks the endpoint
    // as changed.
    DeviceStateEPNodesSetChanged(device.deviceState->epNodes, node->epId);
    // The echo is converted back from the new word, not copied from the request, and goes to
    // subscribers under the requester's tags.
    return ReturnParamValueInteger(device.outputFifo, tagA, tagB, epIdOf(node),
                                   QX_REPLY_TO_SUBSCRIBERS, S.value(device, word));
}

template <const DioSetting& S>
QXResult_enum settingUpdate(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                            const std::uint8_t* data, std::uint32_t length) {
    const ShadowWordDelivery delivery = storeDeliveredWord(*node, data, length);
    // If the word was not stored, the helper's result is passed on and nothing is published.
    if (!delivery.stored) {
        return delivery.result;
    }
    const std::uint32_t word = delivery.word;
    return ReturnParamValueInteger(device.outputFifo, 0, kNoRequester, epIdOf(node),
                                   QX_REPLY_TO_SUBSCRIBERS, S.value(device, word));
}

// The count is read at each conversion instead of being fixed when the nodes are built, so the
// same selector word can show another value once the count changes.
std::uint32_t demodCount(impl::DeviceCore& device) {
    return device.deviceState->demodCount;
}

constexpr DioSetting kDecimation{
    [](impl::DeviceCore&, std::uint32_t w) { return dioDecimationValue(w); },
    [](impl::DeviceCore&, std::int64_t v) { return dioDecimationWord(v); }};
constexpr DioSetting kDrive{[](impl::DeviceCore&, std::uint32_t w) { return dioDriveValue(w); },
                            [](impl::DeviceCore&, std::int64_t v) { return dioDriveWord(v); }};
// OUTPUT keeps the low 16 bits instead of limiting the number: 65537 becomes 1 and -1 becomes
// 65535.
constexpr DioSetting kOutput{
    [](impl::DeviceCore&, std::uint32_t w) { return std::int64_t{w & 0xFFFFu}; },
    [](impl::DeviceCore&, std::int64_t v) { return static_cast<std::uint32_t>(v & 0xFFFF); }};
constexpr DioSetting kSyncSelect{
    [](impl::DeviceCore& d, std::uint32_t w) { return dioSyncSelectValue(w, demodCount(d)); },
    [](impl::DeviceCore& d, std::int64_t v) { return dioSyncSelectWord(v, demodCount(d)); }};

void wireSetting(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                 std::uint32_t preset, UpdateDataFunc update, ReadDataFunc read,
                 WriteNumberFunc write) {
    DeviceStateWireRegisterEP(*node, std::move(update), std::move(read), std::move(write));
    // The preset is a register word, already in the form the read callback converts. It gives gets
    // a defined answer while the requested read is outstanding.
    storeWord(*node, preset);
    DeviceStateRequestRead(device, node->epId);
}

template <const DioSetting& S>
void wireSetting(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                 std::uint32_t preset) {
    wireSetting(device, node, preset, settingUpdate<S>, settingRead<S>, settingWrite<S>);
}

}  // namespace

// Keeps the reported value within 1 to 65535 whatever the register holds; a word of 0 is shown as
// 1.
std::int64_t dioDecimationValue(std::uint32_t word) {
    return word == 0 ? 1 : (word > 65535 ? 65535 : word);
}

// The comparison is made on the 64-bit value before the cast, so negative and very large requests
// are limited instead of wrapping: -5 gives 1 and 70000 gives 65535.
std::uint32_t dioDecimationWord(std::int64_t value) {
    return value <= 0 ? 1u : (value > 65535 ? 65535u : static_cast<std::uint32_t>(value));
}

std::int64_t dioDriveValue(std::uint32_t word) {
    return (~word) & 3u;
}

// Inverting and masking with 3 is its own inverse. Client value 1 (lower byte driven) becomes word
// 2, which reads back as 1; bits above the lowest two are dropped, so 5 also ends up as 1.
std::uint32_t dioDriveWord(std::int64_t value) {
    return (~static_cast<std::uint32_t>(value)) & 3u;
}

// A word that names no present demodulator is shown as 8. With 4 demodulators, words 0 to 3 pass
// through and 4 or more give 8.
std::int64_t dioSyncSelectValue(std::uint32_t word, std::uint32_t demodCount) {
    return word <= 7 && word <= demodCount - 1 ? word : kNoSync;
}

// Too large and negative requests are treated differently: with 4 demodulators, 3 stays 3, 4
// becomes 8 (no sync), and -1 becomes 0, which selects the first demodulator.
std::uint32_t dioSyncSelectWord(std::int64_t value, std::uint32_t demodCount) {
    if (value >= kNoSync || value > static_cast<std::int64_t>(demodCount - 1u)) {
        return kNoSync;
    }
    return value < 0 ? 0u : static_cast<std::uint32_t>(value);
}

QXResult_enum createDIOsEPs(impl::DeviceCore& device, DeviceStateNodeGroup* group,
                            const std::shared_ptr<TreeNode>& root, std::uint16_t version,
                            const std::shared_ptr<FeatureItem*[]>& items,
                            std::uint32_t rangeCount) {
    // The range count is tested first, because items[1] may only be read when there are two
    // ranges. With equal counts of 0 the function succeeds and builds no port.
    if (rangeCount != 2 || items[1]->count != 2 * items[0]->count) {
        return QX_ERROR_LENGTH;
    }
    const std::uint32_t count = items[0]->count;
    device.deviceState->dioCount = count;
    device.deviceState->dioVersion = version;

    for (std::uint32_t n = 0; n < count; ++n) {
        const int i = static_cast<int>(n);
        const std::vector<BuiltNodeRow> built =
            buildNodeRows(device, group, root, kDioRows, items.get(), rangeCount, i);
        wireSetting(device, built[kExtClkRow].ep, 0, BoolUpdateData, BoolReadData,
                    BoolWriteData);
        wireSetting<kDecimation>(device, built[kDecimationRow].ep, 1000);
        // Word 3 leaves both bytes undriven, the client value 0.
        wireSetting<kDrive>(device, built[kDriveRow].ep, 3);
        wireSetting<kOutput>(device, built[kOutputRow].ep, 0);
        wireSetting<kSyncSelect>(device, built[kSync0Row].ep, kNoSync);
        wireSetting<kSyncSelect>(device, built[kSync1Row].ep, kNoSync);

        DeviceStateEPNodePtr input = built[kInputRow].ep;
        // The row itself covers the even window, and this call adds the odd one to the same
        // endpoint: port 3 is fed from windows 6 and 7. A failure ends the build before this INPUT
        // gets its callbacks.
        const QXResult_enum second = DeviceStateEPNodeAddSubfeature(device, input, 2 * i + 1, 0);
        if (second != QX_SUCCESS) {
            return second;
        }
        DeviceStateEPNodeBuffer(device, input, QX_VALUE_TYPE_DIO_SAMPLE);
        input->updateData = DIOInputUpdateData;
        input->readData = DIOInputReadData;
    }
    return QX_SUCCESS;
}

QXResult_enum DIOInputReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                               std::uint16_t tagA, std::uint16_t tagB) {
    return readLatestSample<QXDIOSample, ReturnParamValueDIOSample>(device, node, tagA, tagB);
}

QXResult_enum DIOInputUpdateData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                 const std::uint8_t* data, std::uint32_t length) {
    // streamSample checks the length before it calls the lambda, so the reads of 8 and 4 bytes
    // stay inside the 12-byte delivery. A refused delivery therefore does not touch dioTimestamp
    // either, which all ports share.
    return streamSample<QXDIOSample>(node, length, [&](std::uint8_t* record) {
        writeLE<std::uint64_t>(
            record, device.deviceState->dioTimestamp.extend(readLE<std::uint64_t>(data)));
        writeLE<std::uint32_t>(record + 8, readLE<std::uint32_t>(data + 8));
        // The record is written directly into stream memory and then copied to the shadow, so this
        // word is cleared explicitly to keep earlier contents out of both.
        writeLE<std::uint32_t>(record + 12, 0);
    });
}

}  // namespace trlab
