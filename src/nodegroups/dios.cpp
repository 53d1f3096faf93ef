/*
 * Builds the endpoint nodes of each DIO port and supplies the callbacks that move values between
 * clients, a node's shadow and the device. createDIOsEPs checks the feature ranges, then makes six
 * register settings and one sample node per port. A setting's write or update turns into a
 * register word in the shadow, and clients are sent the value decoded from that word, so what they
 * see follows the register rather than the request. Samples take another path: DIOInputUpdateData
 * writes each payload as a record into the node's stream and keeps a copy for reads. The sync
 * settings also depend on the device state's demodulator count, read afresh at every conversion.
 */
#include "nodegroups/dios.h"

#include <cstring>

#include "device/command_handling.h"
#include "device/create_ep.h"
#include "device/device_core.h"
#include "device/device_poll.h"
#include "device/shadow_word.h"
#include "device/value_reply.h"
#include "foundations/qx_fifo.h"
#include "nodegroups/option_tables.h"
#include "tree/node_definition.h"
#include "tree/value_record.h"

namespace trlab::NodeDefs::KT5::DIOsNodes {

// Each type defined here has its describe function below and is passed as a template argument when
// createDIOsEPs builds the nodes.
VERODOVE_NODE_DEFINITION(Instance, kInstance, "", 1, 289);
VERODOVE_NODE_DEFINITION(ExtClk, kPlain, "EXTCLK", 1, 290);
VERODOVE_NODE_DEFINITION(Decimation, kPlain, "DECIMATION", 2, 291);
VERODOVE_NODE_DEFINITION(Drive, kPlain, "DRIVE", 3, 292);
VERODOVE_NODE_DEFINITION(Output, kPlain, "OUTPUT", 4, 293);
VERODOVE_NODE_DEFINITION(SyncSelect0, kPlain, "SYNCSELECT0", 5, 294);
VERODOVE_NODE_DEFINITION(SyncSelect1, kPlain, "SYNCSELECT1", 6, 295);
VERODOVE_NODE_DEFINITION(Input, kPlain, "INPUT", 7, 296);

namespace {
// The range given here is only description; a written value is brought into range by the setting's
// word function. EXTCLK sets its properties itself because it carries a unit and no from or to.
void describeSetting(TreeNode& node, const char* shortText, std::int64_t from, std::int64_t to,
                     std::int64_t defaultValue) {
    node.setProperty("setting", true);
    node.setProperty("short", shortText);
    node.setProperty("read", "integer");
    node.setProperty("write", "integer");
    node.setProperty("from", from);
    node.setProperty("to", to);
    node.setProperty("default", defaultValue);
}
}  // namespace

void Instance::describe(TreeNode& node) {
    node.setProperty("short", "Nodes of a DIO.");
}

void ExtClk::describe(TreeNode& node) {
    static const NodeOptionTable options{{"Internal clock", 0}, {"External clock", 1}};
    node.setProperty("setting", true);
    node.setProperty("short", "Selects whether an external clock source should be used.");
    node.setProperty("detailed",
                     "The external clock needs to be applied to the DIO connector when this node "
                     "is set to 1.");
    node.setProperty("read", "integer");
    node.setProperty("write", "integer");
    node.setProperty("unit", "Boolean");
    node.setProperty("default", std::int64_t{0});
    setOptions(node, options);
}

void Decimation::describe(TreeNode& node) {
    describeSetting(node, "Decimation for the sample rate of the DIO.", 0, 65535, 256);
}

void Drive::describe(TreeNode& node) {
    static const NodeOptionTable options{{"Drive off", 0},
                                         {"Drive lower 8 bits", 1},
                                         {"Drive higher 8 bits", 2},
                                         {"Drive all 16 bits", 3}};
    describeSetting(node, "Selects if the outputs should be driven.", 0, 3, 0);
    setOptions(node, options);
}

void Output::describe(TreeNode& node) {
    describeSetting(node, "Bits to output.", 0, 65535, 0);
}

void SyncSelect0::describe(TreeNode& node) {
    // The upper end is fixed at 8, although the usable sources depend on the demodulator count:
    // with 4 demodulators, 4 to 7 are turned into 8 on writing.
    describeSetting(node, "Source to output the sync signal on bit 0.", 0, 8, 8);
}

void SyncSelect1::describe(TreeNode& node) {
    describeSetting(node, "Source to output the sync signal on bit 1.", 0, 8, 8);
}

void Input::describe(TreeNode& node) {
    node.setProperty("short", "Samples of the input.");
    node.setProperty("read", "DIO sample");
    node.setProperty("stream", "DIO sample");
}

}  // namespace trlab::NodeDefs::KT5::DIOsNodes

namespace trlab {
namespace {

namespace Defs = NodeDefs::KT5::DIOsNodes;

constexpr std::uint32_t kPayloadSize = 12;
// Stands for "no source" both as client value and as register word, so it passes through the sync
// conversions unchanged.
constexpr std::uint32_t kNoSync = 8;

// One setting of the port: its register word in the shadow, the client value it stands for
// and the word a client value asks for.
using ValueOfWord = std::int64_t (*)(impl::DeviceCore&, std::uint32_t word);
using WordOfValue = std::uint32_t (*)(impl::DeviceCore&, std::int64_t value);

// Instances are namespace-scope constants because the callbacks take them as reference template
// arguments; each setting thus gets plain functions with no captured state. The two conversions
// need not be exact inverses: a decimation word of 0 decodes to 1, which encodes to 1.
struct DioSetting {
    ValueOfWord value;
    WordOfValue word;
};

template <const DioSetting& S>
QXResult_enum settingRead(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                          std::uint16_t tagA, std::uint16_t tagB) {
    // Answered from the shadow alone, so before the device has reported, the requester gets the
    // decoded preset.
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
    // Marking stands outside the comparison, so writing the value already held still marks the
    // node as changed.
    DeviceStateEPNodesSetChanged(device.deviceState->epNodes, node->epId);
    // Decoding the stored word shows clients any correction: a decimation write of 70000 is echoed
    // as 65535.
    return ReturnParamValueInteger(device.outputFifo, tagA, tagB, epIdOf(node),
                                   QX_REPLY_TO_SUBSCRIBERS, S.value(device, word));
}

template <const DioSetting& S>
QXResult_enum settingUpdate(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                            const std::uint8_t* data, std::uint32_t length) {
    // Checked before the read so that four bytes are present; a refused delivery leaves the shadow
    // as it was. Bytes beyond the fourth are ignored.
    if (length < 4) {
        return QX_ERROR_LENGTH;
    }
    const std::uint32_t word = readLE<std::uint32_t>(data);
    // The comparison is on words, so a report that repeats the shadow, including one equal to the
    // preset, produces no echo.
    if (word == shadowWord(*node)) {
        return QX_SUCCESS;
    }
    storeWord(*node, word);
    return ReturnParamValueInteger(device.outputFifo, 0, kNoRequester, epIdOf(node),
                                   QX_REPLY_TO_SUBSCRIBERS, S.value(device, word));
}

std::uint32_t demodCount(impl::DeviceCore& device) {
    return device.deviceState->demodCount;
}

constexpr DioSetting kDecimation{
    [](impl::DeviceCore&, std::uint32_t w) { return dioDecimationValue(w); },
    [](impl::DeviceCore&, std::int64_t v) { return dioDecimationWord(v); }};
constexpr DioSetting kDrive{[](impl::DeviceCore&, std::uint32_t w) { return dioDriveValue(w); },
                            [](impl::DeviceCore&, std::int64_t v) { return dioDriveWord(v); }};
// Masks instead of clamping: 65536 becomes 0 and -1 becomes 65535.
constexpr DioSetting kOutput{
    [](impl::DeviceCore&, std::uint32_t w) { return std::int64_t{w & 0xFFFFu}; },
    [](impl::DeviceCore&, std::int64_t v) { return static_cast<std::uint32_t>(v & 0xFFFF); }};
constexpr DioSetting kSyncSelect{
    [](impl::DeviceCore& d, std::uint32_t w) { return dioSyncSelectValue(w, demodCount(d)); },
    [](impl::DeviceCore& d, std::int64_t v) { return dioSyncSelectWord(v, demodCount(d)); }};

template <class Def>
void createSetting(impl::DeviceCore& device, DeviceStateNodeGroup* group,
                   const std::shared_ptr<TreeNode>& instance, FeatureItem* item, int n,
                   int offset, std::uint32_t preset, UpdateDataFunc update, ReadDataFunc read,
                   WriteNumberFunc write) {
    DeviceStateEPNodePtr node =
        DeviceStateCreateEP<Def>(device, group, instance, 4, 4, item, n, offset, -1);
    DeviceStateWireRegisterEP(*node, std::move(update), std::move(read), std::move(write));
    // The preset goes in before the read is requested, so the shadow holds a defined word until
    // the device's answer replaces it through the update callback.
    storeWord(*node, preset);
    DeviceStateRequestRead(device, node->epId);
}

template <const DioSetting& S, class Def>
void createSetting(impl::DeviceCore& device, DeviceStateNodeGroup* group,
                   const std::shared_ptr<TreeNode>& instance, FeatureItem* item, int n,
                   int offset, std::uint32_t preset) {
    createSetting<Def>(device, group, instance, item, n, offset, preset, settingUpdate<S>,
                       settingRead<S>, settingWrite<S>);
}

}  // namespace

std::int64_t dioDecimationValue(std::uint32_t word) {
    // Word 0 reads as 1, so clients never see a decimation of zero; words above 65535 read as
    // 65535.
    return word == 0 ? 1 : (word > 65535 ? 65535 : word);
}

std::uint32_t dioDecimationWord(std::int64_t value) {
    return value <= 0 ? 1u : (value > 65535 ? 65535u : static_cast<std::uint32_t>(value));
}

std::int64_t dioDriveValue(std::uint32_t word) {
    // The two register bits are active low: word 3 is value 0 (drive off), word 2 is value 1
    // (lower 8 bits), word 0 is value 3 (all 16 bits).
    return (~word) & 3u;
}

std::uint32_t dioDriveWord(std::int64_t value) {
    // Only the low two bits of the value count, so 4 gives word 3, the same as 0.
    return (~static_cast<std::uint32_t>(value)) & 3u;
}

std::int64_t dioSyncSelectValue(std::uint32_t word, std::uint32_t demodCount) {
    // A word is a source only if it is at most 7 and names an existing demodulator: with 4 of
    // them, word 3 gives 3 and word 5 gives 8. The subtraction is unsigned, so a count of 0 leaves
    // just the limit of 7.
    return word <= 7 && word <= demodCount - 1 ? word : kNoSync;
}

std::uint32_t dioSyncSelectWord(std::int64_t value, std::uint32_t demodCount) {
    // Values too high select no source, whereas negative ones are raised to 0, the first source.
    // With 4 demodulators, 3 stays 3 and 4 becomes 8.
    if (value >= kNoSync || value > static_cast<std::int64_t>(demodCount - 1u)) {
        return kNoSync;
    }
    return value < 0 ? 0u : static_cast<std::uint32_t>(value);
}

QXResult_enum createDIOsEPs(impl::DeviceCore& device, DeviceStateNodeGroup* group,
                            const std::shared_ptr<TreeNode>& root, std::uint16_t version,
                            const std::shared_ptr<FeatureItem*[]>& items,
                            std::uint32_t rangeCount) {
    // The range count is tested first, so the second item is read only when it exists. Each port
    // needs exactly two sample instances, and nothing is changed when this check fails.
    if (rangeCount != 2 || items[1]->count != 2 * items[0]->count) {
        return QX_ERROR_LENGTH;
    }
    const std::uint32_t count = items[0]->count;
    device.deviceState->dioCount = count;
    device.deviceState->dioVersion = version;

    for (std::uint32_t n = 0; n < count; ++n) {
        const std::shared_ptr<TreeNode> instance = addTreeNode<Defs::Instance>(root);
        const int i = static_cast<int>(n);
        FeatureItem* item = items[0];
        // The six registers lie 4 bytes apart in the port's instance, in the order of the calls.
        // EXTCLK uses the shared boolean callbacks instead of a DioSetting.
        createSetting<Defs::ExtClk>(device, group, instance, item, i, 0, 0, BoolUpdateData,
                                    BoolReadData, BoolWriteData);
        createSetting<kDecimation, Defs::Decimation>(device, group, instance, item, i, 4, 1000);
        // Word 3 decodes to 0, so the port shows as not driven until the device reports.
        createSetting<kDrive, Defs::Drive>(device, group, instance, item, i, 8, 3);
        createSetting<kOutput, Defs::Output>(device, group, instance, item, i, 12, 0);
        createSetting<kSyncSelect, Defs::SyncSelect0>(device, group, instance, item, i, 16,
                                                      kNoSync);
        createSetting<kSyncSelect, Defs::SyncSelect1>(device, group, instance, item, i, 20,
                                                      kNoSync);

        // Port i owns the sample instances 2i and 2i+1, so port 1 has 2 and 3. Both feed the same
        // node and therefore the same callback.
        DeviceStateEPNodePtr input = DeviceStateCreateEP<Defs::Input>(
            device, group, instance, kDIOSampleSize, kPayloadSize, items[1], 2 * i, 0, -1);
        const QXResult_enum second = DeviceStateEPNodeAddSubfeature(device, input, 2 * i + 1, 0);
        if (second != QX_SUCCESS) {
            // Ends the creation at this port; the nodes made so far are not removed here.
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
    // Zero-initialised, so a node whose buffer is too short for a sample answers with zeros.
    QXDIOSample sample{};
    if (node->bytes.size() >= sizeof sample) {
        std::memcpy(&sample, node->bytes.data(), sizeof sample);
    }
    return ReturnParamValueDIOSample(device.outputFifo, tagA, tagB, epIdOf(node),
                                     QX_REPLY_TO_REQUESTER, &sample);
}

QXResult_enum DIOInputUpdateData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                 const std::uint8_t* data, std::uint32_t length) {
    // The length must match exactly, unlike the settings, which accept longer data. The buffer is
    // checked here too because the finished record is copied into it below.
    if (length != kPayloadSize || node->bytes.size() < kDIOSampleSize) {
        return QX_ERROR_LENGTH;
    }
    if (!node->stream) {
        return QX_WARNING_NOT_HANDLED;
    }
    QXFifo::DataAccessor<QXFifo::WriterPolicy> block(node->stream, kDIOSampleSize);
    // With no room in the stream the sample is dropped before the timestamp is extended or the
    // node's copy touched, so reads keep returning the previous sample.
    if (!block.isValid()) {
        return QX_WARNING_OVERFLOW;
    }
    std::uint8_t* record = block.data();
    // One extender in the device state serves all ports. The record is 16 bytes: timestamp at 0,
    // input bits at 8 and a zeroed word at 12, written explicitly since the payload has only 12
    // bytes.
    writeLE<std::uint64_t>(record,
                           device.deviceState->dioTimestamp.extend(readLE<std::uint64_t>(data)));
    writeLE<std::uint32_t>(record + 8, readLE<std::uint32_t>(data + 8));
    writeLE<std::uint32_t>(record + 12, 0);
    // Copied while the writer still holds the slot; after the commit the record belongs to the
    // stream's readers.
    std::memcpy(node->bytes.data(), record, kDIOSampleSize);
    block.commit();
    return QX_SUCCESS;
}

}  // namespace trlab
