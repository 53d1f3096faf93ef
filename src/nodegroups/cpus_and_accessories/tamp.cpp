#include "nodegroups/cpus_and_accessories/tamp.h"

#include <array>

#include "device/device_core.h"
#include "device/device_log.h"
#include "device/state/bool_callbacks.h"
#include "device/state/command_handling.h"
#include "device/state/device_command.h"
#include "device/state/device_poll.h"
#include "device/state/ep_value_replies.h"
#include "device/state/shadow_word.h"
#include "device/state/value_reply.h"
#include "modules/module_calls.h"
#include "modules/module_param_ids.h"
#include "nodegroups/cpus_and_accessories/tamp_words.h"
#include "nodegroups/cpus_and_accessories/xports.h"
#include "nodegroups/node_table.h"

namespace trlab {
namespace {

enum class Setting : std::uint8_t { kBiasOut, kExtBias, kCurrentGain, kDC, kVoltageGain, kOffset };

// clang-format off
constexpr NodeOptionSpec kAvailableOptions[] = {{"KT5TA is not connected", 0},
                                                {"KT5TA is connected", 1}};
constexpr NodeOptionSpec kExtBiasOptions[] = {{"External bias off", 0}, {"External bias on", 1}};
constexpr NodeOptionSpec kCurrentGainOptions[] = {
    {"Factor 100", 100},         {"Factor 1 k", 1000},         {"Factor 10 k", 10000},
    {"Factor 100 k", 100000},    {"Factor 1 M", 1000000},      {"Factor 10 M", 10000000},
    {"Factor 100 M", 100000000}};
constexpr NodeOptionSpec kDCOptions[] = {{"AC Mode", 0}, {"DC Mode", 1}};
constexpr NodeOptionSpec kVoltageGainOptions[] = {{"1 x", 1}, {"10 x", 10}};

constexpr int kPortRange = 0;

constexpr NodeRow kAvailableRow = {
    .level = 0, .name = "AVAILABLE", .order = 1, .kind = 327, .read = "integer",
    .unit = "Boolean", .defaultValue = intValue(0), .options = &optionTable<kAvailableOptions>,
    .shortText = "1 when KT5TA is connected to the corresponding Xport port.", .endpoint = true,
    .bytes = 4, .range = kPortRange, .offset = kXportIdOffset, .size = 4};
constexpr NodeRow kChannelRow = {
    .level = 0, .naming = NodeNaming::kInstance, .order = 4, .kind = 330,
    .shortText = "A Channel of a transimpedance amplifier."};

// A setting: its row (no register of its own: size 0), what it holds until the amplifier
// answers, and its accessory register on channel 0 / 1 (the branch's own settings: both).
struct TAmpLeaf {
    NodeRow row;
    Setting setting;
    std::uint32_t word;
    std::uint32_t reg[2];
};

constexpr TAmpLeaf kChannelLeaves[] = {
    {{.level = 0, .name = "CURRENTGAIN", .order = 1, .kind = 331, .setting = true,
      .read = "integer", .write = "integer", .unit = "Gain", .defaultValue = intValue(1000),
      .options = &optionTable<kCurrentGainOptions>,
      .shortText = "Chooses a value for the current gain.", .endpoint = true, .bytes = 4},
     Setting::kCurrentGain, 1, {kTAmpRegCurrentGain[0], kTAmpRegCurrentGain[1]}},
    {{.level = 0, .name = "DC", .order = 2, .kind = 332, .setting = true, .read = "integer",
      .write = "integer", .unit = "Boolean", .defaultValue = intValue(1),
      .options = &optionTable<kDCOptions>, .shortText = "Switches between AC and DC Mode.",
      .endpoint = true, .bytes = 4},
     Setting::kDC, 1, {kTAmpRegDC[0], kTAmpRegDC[1]}},
    {{.level = 0, .name = "VOLTAGEGAIN", .order = 3, .kind = 333, .setting = true,
      .read = "integer", .write = "integer", .unit = "Gain", .defaultValue = intValue(1),
      .options = &optionTable<kVoltageGainOptions>,
      .shortText = "Chooses a value for the voltage gain.", .endpoint = true, .bytes = 4},
     Setting::kVoltageGain, 1, {kTAmpRegVoltageGain[0], kTAmpRegVoltageGain[1]}},
    {{.level = 0, .name = "OFFSET", .order = 4, .kind = 334, .setting = true, .read = "double",
      .write = "double", .unit = "V", .precision = intValue(3),
      .defaultValue = doubleValue(0.0), .shortText = "Adjust offset value.", .endpoint = true,
      .bytes = 4},
     Setting::kOffset, 32767, {kTAmpRegOffset[0], kTAmpRegOffset[1]}},
};
constexpr TAmpLeaf kExtBiasLeaf = {
    {.level = 0, .name = "EXTBIAS", .order = 3, .kind = 329, .setting = true, .read = "integer",
     .write = "integer", .unit = "Boolean", .defaultValue = intValue(0),
     .options = &optionTable<kExtBiasOptions>, .shortText = "Switches the external bias.",
     .endpoint = true, .bytes = 4},
    Setting::kExtBias, 0, {kTAmpRegExtBias, kTAmpRegExtBias}};
constexpr TAmpLeaf kBiasOutLeaf = {
    {.level = 0, .name = "BIASOUT", .order = 2, .kind = 328, .setting = true, .read = "double",
     .write = "double", .unit = "V", .precision = intValue(3), .defaultValue = doubleValue(0.0),
     .shortText = "Switches between internal and external bias.", .endpoint = true, .bytes = 4},
    Setting::kBiasOut, 32767, {kTAmpRegBiasOut, kTAmpRegBiasOut}};
// clang-format on

constexpr std::uint32_t kChannels = 2;

// The aux block of a setting node: its port's AVAILABLE, the port, the accessory register,
// and the state of its accessory read.
struct NodeAux {
    int availableEpId = -1;
    std::uint32_t port = 0;
    std::uint32_t reg = 0;
};
constexpr unsigned kAuxBytes = 16;
constexpr unsigned kReadStateOffset = 12;
// The read of the setting is queued and not yet answered.
constexpr std::uint32_t kReadPending = 1;
// A write was stored while the read was pending: it follows the read to the amplifier, so the
// read's answer holds the value from before the write.
constexpr std::uint32_t kWrittenWhileReading = 2;

std::uint32_t readState(const DeviceStateEPNode& node) {
    return node.aux.size() >= kAuxBytes ? readLE<std::uint32_t>(node.aux.data() + kReadStateOffset)
                                        : 0;
}

void setReadState(DeviceStateEPNode& node, std::uint32_t state) {
    if (node.aux.size() >= kAuxBytes) {
        writeLE<std::uint32_t>(node.aux.data() + kReadStateOffset, state);
    }
}

NodeAux auxOf(const DeviceStateEPNode& node) {
    NodeAux aux;
    if (node.aux.size() >= kAuxBytes) {
        aux.availableEpId = readLE<std::int32_t>(node.aux.data());
        aux.port = readLE<std::uint32_t>(node.aux.data() + 4);
        aux.reg = readLE<std::uint32_t>(node.aux.data() + 8);
    }
    return aux;
}

bool isDouble(Setting setting) {
    return setting == Setting::kBiasOut || setting == Setting::kOffset;
}

// What a word shows to clients: the integer, or for the DAC settings the volts.
struct ClientValue {
    std::int64_t integer = 0;
    double volts = 0.0;
};

ClientValue clientValue(Setting setting, std::uint32_t word) {
    switch (setting) {
        case Setting::kBiasOut:
            return {0, TAmpBiasOutVolts(word)};
        case Setting::kOffset:
            return {0, TAmpOffsetVolts(word)};
        case Setting::kCurrentGain:
            return {TAmpCurrentGain(word), 0.0};
        case Setting::kVoltageGain:
            return {TAmpVoltageGain(word), 0.0};
        case Setting::kExtBias:
        case Setting::kDC:
            break;
    }
    return {word != 0 ? 1 : 0, 0.0};
}

std::uint32_t wordOf(Setting setting, double value, std::int64_t integer) {
    switch (setting) {
        case Setting::kBiasOut:
            return TAmpBiasOutWord(value);
        case Setting::kOffset:
            return TAmpOffsetWord(value);
        case Setting::kCurrentGain:
            return TAmpCurrentGainWord(integer);
        case Setting::kVoltageGain:
            return TAmpVoltageGainWord(integer);
        case Setting::kExtBias:
        case Setting::kDC:
            break;
    }
    return integer != 0 ? 1 : 0;
}

QXResult_enum reply(impl::DeviceCore& device, const DeviceStateEPNodePtr& node, Setting setting,
                    std::uint16_t tagA, std::uint16_t tagB, QXReplyFlag_enum flag,
                    std::uint32_t word) {
    const ClientValue value = clientValue(setting, word);
    if (isDouble(setting)) {
        return ReturnParamValueDouble(device.outputFifo, tagA, tagB, epIdOf(node), flag,
                                      value.volts);
    }
    return ReturnParamValueInteger(device.outputFifo, tagA, tagB, epIdOf(node), flag,
                                   value.integer);
}

// Tells the node's modules of a changed gain or offset (the answers are not used; a module's
// failure is logged by the call).
void noticeModules(const DeviceStateEPNode& node, Setting setting, std::uint32_t word) {
    if (node.modules.empty()) {
        return;
    }
    const std::uint64_t instance = node.instanceIndex();
    switch (setting) {
        case Setting::kCurrentGain:
            setModulesInt64(node.modules, kModuleTAmpCurrentGain, instance, 0,
                            TAmpCurrentGain(word));
            break;
        case Setting::kVoltageGain:
            setModulesInt64(node.modules, kModuleTAmpVoltageGain, instance, 0,
                            TAmpVoltageGain(word));
            break;
        case Setting::kOffset:
            setModulesDouble(node.modules, kModuleTAmpOffset, instance, 0,
                             TAmpOffsetVolts(word));
            break;
        case Setting::kBiasOut:
        case Setting::kExtBias:
        case Setting::kDC:
            break;
    }
}

// The amplifier's value of a setting (its read answer): told to the modules on every report,
// stored and published when it differs from the stored word. A power-on word equal to the
// zeroed shadow is no change, yet the modules must learn the gains it stands for.
QXResult_enum updateSetting(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                            Setting setting, const std::uint8_t* data, std::uint32_t length) {
    std::uint32_t word = 0;
    if (!deliveredWord(data, length, word)) {
        return QX_ERROR_LENGTH;
    }
    noticeModules(*node, setting, word);
    if (word == shadowWord(*node)) {
        return QX_SUCCESS;
    }
    storeWord(*node, word);
    return reply(device, node, setting, 0, kNoRequester, QX_REPLY_TO_SUBSCRIBERS, word);
}

// A client's set: stored, told and marked for sending while the amplifier is plugged in
// (marked also when unchanged, so the amplifier gets it again); the echo shows the value the
// new word stands for either way.
QXResult_enum writeSetting(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                           Setting setting, std::uint16_t tagA, std::uint16_t tagB, double value,
                           std::int64_t integer) {
    const std::uint32_t word = wordOf(setting, value, integer);
    if (XportIsAvailable(device, auxOf(*node).availableEpId)) {
        if (word != shadowWord(*node)) {
            storeWord(*node, word);
            noticeModules(*node, setting, word);
        }
        if ((readState(*node) & kReadPending) != 0) {
            setReadState(*node, kReadPending | kWrittenWhileReading);
        }
        DeviceStateEPNodeSetChanged(device.deviceState->epNodes, node);
    }
    return reply(device, node, setting, tagA, tagB, QX_REPLY_TO_SUBSCRIBERS, word);
}

// The poll sends a changed setting as an accessory write and wants the update cycle after it.
QXResult_enum TAmpSendWrite(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                            std::uint32_t /*address*/) {
    const NodeAux aux = auxOf(*node);
    device.deviceState->tampUpdateState = 1;
    return XportWriteRequest(device, aux.port, aux.reg, shadowWord(*node), nullptr, nullptr,
                             nullptr);
}

void setConnected(impl::DeviceCore& device, void* /*user*/) {
    device.deviceState->tampUpdateState = 1;
}

void connectComplete(impl::DeviceCore& device, const std::uint8_t* /*data*/,
                     std::uint32_t /*length*/, void* user) {
    setConnected(device, user);
}

QXResult_enum TAmpAvailUpdateData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                  const std::uint8_t* data, std::uint32_t length) {
    if (length != 4) {
        return QX_ERROR_LENGTH;
    }
    const std::uint32_t connected =
        readLE<std::uint32_t>(data) == kXportIdTransimpedanceAmp ? 1 : 0;
    if (connected == shadowWord(*node)) {
        return QX_SUCCESS;
    }
    storeWord(*node, connected);
    const QXResult_enum published = ReturnParamValueInteger(
        device.outputFifo, 0, kNoRequester, epIdOf(node), QX_REPLY_TO_SUBSCRIBERS, connected);
    if (!node->modules.empty()) {
        setModulesBool(node->modules, kModuleTAmpAvailable,
                       static_cast<std::uint64_t>(node->instance), 0, connected != 0);
    }
    if (connected == 0) {
        return published;
    }
    // The word is stored now, so this delivery is the plug-in's only chance to connect: a full
    // reply FIFO must not cost the amplifier its connection.
    const auto port = static_cast<std::uint32_t>(node->instance);
    const QXResult_enum queued =
        XportConnectRequest(device, port, connectComplete, nullptr, nullptr);
    return published != QX_SUCCESS ? published : queued;
}

// The read context names the node and the register; it travels in the request's user pointer
// itself, so nothing is left to release when the device goes with requests in flight.
static_assert(sizeof(void*) >= 8, "the read context needs a 64-bit user pointer");

void* readContext(int epId, std::uint32_t reg) {
    return reinterpret_cast<void*>(
        static_cast<std::uintptr_t>(std::uint64_t{static_cast<std::uint32_t>(epId)} << 32 | reg));
}

int contextEpId(void* user) {
    return static_cast<int>(static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(user) >> 32));
}

QXResult_enum TAmpRequestRead(impl::DeviceCore& device, const DeviceStateEPNodePtr& node) {
    const NodeAux aux = auxOf(*node);
    const QXResult_enum result =
        XportReadRequest(device, aux.port, aux.reg, TAmpReadComplete, TAmpReadTimeout,
                         readContext(node->epId, aux.reg));
    if (result == QX_SUCCESS) {
        setReadState(*node, kReadPending);
    }
    return result;
}

// The node of a read's context once its read is over (answered or timed out), with the read
// state it had; empty when the node is gone.
DeviceStateEPNodePtr endRead(impl::DeviceCore& device, void* user, std::uint32_t& state) {
    const DeviceStateEPNodePtr node =
        DeviceStateEPNodesGet(device.deviceState->epNodes, contextEpId(user));
    state = node ? readState(*node) : 0;
    if (node) {
        setReadState(*node, 0);
    }
    return node;
}

void buildSetting(impl::DeviceCore& device, DeviceStateNodeGroup* group,
                  const std::shared_ptr<TreeNode>& parent, const TAmpLeaf& leaf,
                  FeatureItem* item, int availableEpId, std::uint32_t port,
                  std::uint32_t channel) {
    FeatureItem* const items[] = {item};
    const DeviceStateEPNodePtr ep = createNodeRowEP(device, group, parent, leaf.row, items, 1, 0);
    const Setting setting = leaf.setting;
    if (setting == Setting::kExtBias) {
        ep->updateData = BoolUpdateData;
    } else {
        ep->updateData = [setting](impl::DeviceCore& d, const DeviceStateEPNodePtr& n,
                                   const std::uint8_t* data, std::uint32_t length) {
            return updateSetting(d, n, setting, data, length);
        };
    }
    if (setting == Setting::kExtBias || setting == Setting::kDC) {
        ep->readData = XportBoolReadData;
    } else {
        ep->readData = [setting](impl::DeviceCore& d, const DeviceStateEPNodePtr& n,
                                 std::uint16_t tagA, std::uint16_t tagB) {
            return reply(d, n, setting, tagA, tagB, QX_REPLY_TO_REQUESTER, shadowWord(*n));
        };
    }
    ep->writeNumber = [setting](impl::DeviceCore& d, const DeviceStateEPNodePtr& n,
                                std::uint16_t tagA, std::uint16_t tagB, double value,
                                std::int64_t integer) {
        return writeSetting(d, n, setting, tagA, tagB, value, integer);
    };
    ep->sendWrite = TAmpSendWrite;
    storeWord(*ep, leaf.word);
    std::array<std::uint8_t, kAuxBytes> aux{};
    writeLE<std::int32_t>(aux.data(), availableEpId);
    writeLE<std::uint32_t>(aux.data() + 4, port);
    writeLE<std::uint32_t>(aux.data() + 8, leaf.reg[channel]);
    DeviceStateEPNodeSetAux(device, ep, kAuxBytes, aux.data());
    // A read that cannot be queued leaves the initial word; nothing retries it.
    TAmpRequestRead(device, ep);
}

}  // namespace

void createTAmpEPs(impl::DeviceCore& device, DeviceStateNodeGroup* group,
                   const std::shared_ptr<TreeNode>& tamp, FeatureItem* item, std::uint32_t port) {
    FeatureItem* const items[] = {item};
    const DeviceStateEPNodePtr avail = createNodeRowEP(device, group, tamp, kAvailableRow, items,
                                                       1, static_cast<int>(port));
    avail->updateData = TAmpAvailUpdateData;
    avail->readData = XportBoolReadData;
    avail->sendRead = DeviceStateSendReadRequest;
    storeWord(*avail, 0);
    DeviceStateRequestRead(device, avail->epId);

    for (std::uint32_t channel = 0; channel < kChannels; ++channel) {
        const std::shared_ptr<TreeNode> node = addNodeRow(tamp, kChannelRow);
        node->setNumber(channel);
        for (const TAmpLeaf& leaf : kChannelLeaves) {
            buildSetting(device, group, node, leaf, item, avail->epId, port, channel);
        }
    }
    buildSetting(device, group, tamp, kExtBiasLeaf, item, avail->epId, port, 0);
    buildSetting(device, group, tamp, kBiasOutLeaf, item, avail->epId, port, 0);
}

void TAmpReadComplete(impl::DeviceCore& device, const std::uint8_t* data, std::uint32_t length,
                      void* user) {
    const int epId = contextEpId(user);
    std::uint32_t state = 0;
    const DeviceStateEPNodePtr node = endRead(device, user, state);
    if (length < 8) {
        deviceLogSummed(LogSummaryKind::DeviceAnswerDropped, device.serial)
            << "Accessory read of EPId " << epId << " answered with " << length
            << " bytes; the setting keeps its value.";
        return;
    }
    if (!node || readLE<std::uint32_t>(data) == 0 || !node->updateData) {
        return;
    }
    if ((state & kWrittenWhileReading) != 0) {
        // The amplifier answered before it got the write that followed the read.
        deviceLog(logging::debug) << "Accessory read of EPId " << epId
                                  << " answered with the value from before a write; the "
                                     "written value stays.";
        return;
    }
    node->updateData(device, node, data + 4, 4);
}

void TAmpReadTimeout(impl::DeviceCore& device, void* user) {
    std::uint32_t state = 0;
    endRead(device, user, state);
}

}  // namespace trlab
