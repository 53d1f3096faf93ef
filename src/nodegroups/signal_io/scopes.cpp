/*
 * Builds the nodes of each scope and keeps their shadow words, the scope's wave header and the
 * ENABLE switch in step. A client's write is encoded and stored in the shadow word, copied to the
 * wave header where that has a field for it, and the node is marked as changed; a word delivered
 * by the device goes the same way without the mark. TRIGCHANNEL and ENABLE share one register
 * word, so each adjusts the other's shadow word. They find each other and the WAVE node through
 * ids in their aux blocks, which must be in place before a callback runs.
 */
#include "nodegroups/signal_io/scopes.h"

#include <array>
#include <vector>

#include "device/device_core.h"
#include "device/state/bool_callbacks.h"
#include "device/state/command_handling.h"
#include "device/state/device_poll.h"
#include "device/state/ep_value_replies.h"
#include "device/state/shadow_word.h"
#include "device/state/value_reply.h"
#include "nodegroups/aux_links.h"
#include "nodegroups/encoded_word_callbacks.h"
#include "nodegroups/node_table.h"
#include "nodegroups/signal_io/scope_encodings.h"
#include "nodegroups/signal_io/scope_wave.h"
#include "tree/value_record.h"

namespace trlab {
namespace {

// clang-format off
constexpr NodeOptionSpec kEnableOptions[] = {{"Scope off", 0}, {"Scope on", 1}};
constexpr NodeOptionSpec kChannelOptions[] = {{"Signal Input 1", 0},
                                              {"Signal Input 2", 1},
                                              {"Signal Output 1", 2},
                                              {"Signal Output 2", 3}};
// From 0 up these values are the register words themselves; -2 and -1 exist only on the client's
// side and become the flag words kScopeContinuous and kScopeOff.
constexpr NodeOptionSpec kTrigChannelOptions[] = {
    {"Continuous", -2},         {"Off", -1},
    {"Signal Input 1", 0},      {"Signal Input 2", 1},
    {"Signal Output 1", 2},     {"Signal Output 2", 3},
    {"Oscillator 1 phase", 4},  {"Oscillator 2 phase", 5},
    {"Oscillator 3 phase", 6},  {"Oscillator 4 phase", 7},
    {"Oscillator 5 phase", 8},  {"Oscillator 6 phase", 9},
    {"Oscillator 7 phase", 10}, {"Oscillator 8 phase", 11},
    {"DIO 0", 12},              {"DIO 1", 13}};
constexpr NodeOptionSpec kBWLimitOptions[] = {{"BW-limit off", 0}, {"BW-limit on", 1}};
constexpr NodeOptionSpec kTrigEdgeOptions[] = {{"Falling edge", 0}, {"Rising edge", 1}};

// Rows in creation order: the wave first, so that every setting can name it.
enum ScopeRow : std::size_t {
    // These indices address both kScopeRows and the nodes built from it, so the two orders must
    // agree. The static_assert below compares only the number of rows; a swapped pair would
    // compile and wire callbacks to the wrong nodes.
    kInstanceRow,
    kWaveRow,
    kChannelRow,
    kTimeRow,
    kBWLimitRow,
    kTrigChannelRow,
    kEnableRow,
    kTrigEdgeRow,
    kTrigLevelRow,
    kTrigHoldoffRow,
    kRowCount
};

// Range 0 holds the registers, at offsets 0 to 24 in steps of 4; range 1 holds the sample window.
constexpr NodeRow kScopeRows[] = {
    {.level = 0, .naming = NodeNaming::kInstance, .order = 1, .kind = 278,
     .shortText = "Nodes of a scope."},
    // The window is the whole instance of the second range; its size is set per record.
    {.level = 1, .name = "WAVE", .order = 9, .kind = 287, .read = "scope sample",
     .stream = "scope sample", .shortText = "Samples of scope-waveforms.", .endpoint = true,
     .bytes = kScopeWaveHeaderSize, .range = 1, .offset = 0, .size = 0},
    {.level = 1, .name = "CHANNEL", .order = 2, .kind = 280, .setting = true,
     .read = "integer", .write = "integer", .unit = "Index", .defaultValue = intValue(0),
     .from = intValue(0), .to = intValue(3), .options = &optionTable<kChannelOptions>,
     .shortText = "Selects the channel for which scope data should be provided.",
     .endpoint = true, .bytes = 4, .range = 0, .offset = 0, .size = 4},
    {.level = 1, .name = "TIME", .order = 8, .kind = 286, .setting = true, .read = "integer",
     .write = "integer", .defaultValue = intValue(0), .from = intValue(0), .to = intValue(7),
     .shortText = "Timescale of the scope wave (logarithmic decimation).",
     .detailed = "Determines the decimation of the sample rate. The following formulas apply: "
                 "span = 2^val * 10 us, sample rate = 210 MSamples/2^val ",
     .endpoint = true, .bytes = 4, .range = 0, .offset = 4, .size = 4},
    {.level = 1, .name = "BWLIMIT", .order = 4, .kind = 282, .setting = true,
     .read = "integer", .write = "integer", .unit = "Boolean", .defaultValue = intValue(0),
     .options = &optionTable<kBWLimitOptions>,
     .shortText = "The bandwidth-limit for the scope.", .endpoint = true, .bytes = 4,
     .range = 0, .offset = 8, .size = 4},
    {.level = 1, .name = "TRIGCHANNEL", .order = 3, .kind = 281, .setting = true,
     .read = "integer", .write = "integer", .unit = "Index", .defaultValue = intValue(-1),
     .from = intValue(-2), .to = intValue(13), .options = &optionTable<kTrigChannelOptions>,
     .shortText = "Selects the channel which should be used as source for the scope's trigger.",
     .endpoint = true, .bytes = 4, .range = 0, .offset = 12, .size = 4},
    // No register of its own: the switch lives in the trigger-channel word.
    {.level = 1, .name = "ENABLE", .order = 1, .kind = 279, .setting = true,
     .read = "integer", .write = "integer", .unit = "Boolean", .defaultValue = intValue(0),
     .options = &optionTable<kEnableOptions>, .shortText = "Enables the scope.",
     .endpoint = true, .bytes = 4, .range = 0, .offset = 0, .size = 0},
    {.level = 1, .name = "TRIGEDGE", .order = 5, .kind = 283, .setting = true,
     .read = "integer", .write = "integer", .defaultValue = intValue(1),
     .options = &optionTable<kTrigEdgeOptions>,
     .shortText = "Selects whether the scope should trigger on rising or falling edge.",
     .endpoint = true, .bytes = 4, .range = 0, .offset = 16, .size = 4},
    {.level = 1, .name = "TRIGLEVEL", .order = 6, .kind = 284, .setting = true,
     .read = "integer", .write = "integer", .unit = "LSB", .defaultValue = intValue(0),
     .from = intValue(-32768), .to = intValue(32767),
     .shortText = "Level at which a trigger is raised.",
     .detailed = "Full scale is covered by min and max values", .endpoint = true, .bytes = 4,
     .range = 0, .offset = 20, .size = 4},
    {.level = 1, .name = "TRIGHOLDOFF", .order = 7, .kind = 285, .setting = true,
     .read = "double", .write = "double", .unit = "s", .precision = intValue(3),
     .defaultValue = doubleValue(0.25), .from = doubleValue(0.0), .to = doubleValue(65.535),
     .shortText = "Time to wait for re-arming the trigger after one occurred.",
     .endpoint = true, .bytes = 4, .range = 0, .offset = 24, .size = 4},
};
// clang-format on
static_assert(std::size(kScopeRows) == kRowCount);

// The wave header of the scope, through the setting's aux block; null without one.
std::uint8_t* waveHeader(impl::DeviceCore& device, const DeviceStateEPNode& setting) {
    // Link 0 is the WAVE node's id, placed there by createScopesEPs. A setting that has a header
    // function needs this link.
    const DeviceStateEPNodePtr wave = auxLinkNode(device, setting, 0);
    if (!wave || wave->aux.size() < kScopeWaveHeaderSize) {
        return nullptr;
    }
    return wave->aux.data();
}

// A register-word setting: its word from a client's value, its client value from a word, and
// what it keeps in the wave header.
struct WordSetting {
    // Takes any client value: out-of-range input is limited, not refused.
    std::uint32_t (*word)(std::int64_t);
    // Also applied to a word just written, so the client is told the value in effect: writing 9 to
    // CHANNEL stores 3 and echoes 3.
    std::int64_t (*value)(std::uint32_t);
    void (*header)(std::uint8_t* header, std::uint32_t word);  // null: no header field
};

// The word is unsigned, so only the upper limit needs a test.
std::int64_t channelValue(std::uint32_t word) {
    return word > 3 ? 3 : word;
}
// The same limit as in scopeSampleInterval, so that the exponent a client reads and the dt in the
// wave header describe the same decimation.
std::int64_t timeValue(std::uint32_t word) {
    return word > 15 ? 15 : word;
}
// Every non-zero value counts as on: -5 is stored and echoed as 1.
std::uint32_t boolWord(std::int64_t value) {
    return value != 0 ? 1u : 0u;
}
std::int64_t boolValue(std::uint32_t word) {
    return word != 0 ? 1 : 0;
}

// The header gets the limited value, not the raw word, so a wave names the same channel that a
// read of CHANNEL answers.
constexpr WordSetting kChannel{
    scopeChannelWord, channelValue, [](std::uint8_t* h, std::uint32_t w) {
        writeLE<std::int32_t>(h + kScopeHeaderChannel, static_cast<std::int32_t>(channelValue(w)));
    }};
// The header carries the sample interval in place of the exponent: word 3 writes 8 / 210 MHz,
// about 38.1 ns.
constexpr WordSetting kTime{scopeTimeWord, timeValue, [](std::uint8_t* h, std::uint32_t w) {
                                writeLE<double>(h + kScopeHeaderDt, scopeSampleInterval(w));
                            }};
constexpr WordSetting kBWLimit{boolWord, boolValue, [](std::uint8_t* h, std::uint32_t w) {
                                   writeLE<std::int32_t>(h + kScopeHeaderBWLimit,
                                                         static_cast<std::int32_t>(boolValue(w)));
                               }};
// The wave header has no field for the level, so this setting works without an aux link to the
// wave.
constexpr WordSetting kTrigLevel{scopeTrigLevelWord, scopeTrigLevelValue, nullptr};

// Answered from the shadow word, without a request to the device.
QXResult_enum readSetting(const WordSetting& s, impl::DeviceCore& device,
                          const DeviceStateEPNodePtr& node, std::uint16_t tagA,
                          std::uint16_t tagB) {
    return answerInteger(device, node, tagA, tagB, s.value(shadowWord(*node)));
}

// Stores the encoded word, brings the wave header in line, marks the node as changed and echoes
// the value in effect to the requester given by the tags.
QXResult_enum writeSetting(const WordSetting& s, impl::DeviceCore& device,
                           const DeviceStateEPNodePtr& node, std::uint16_t tagA, std::uint16_t tagB,
                           std::int64_t integer) {
    const std::uint32_t word = s.word(integer);
    storeWord(*node, word);
    if (s.header != nullptr) {
        std::uint8_t* header = waveHeader(device, *node);
        if (header == nullptr) {
            return QX_WARNING_NOT_HANDLED;
        }
        // Waves packed from here on carry the new setting; the header does not wait for the device
        // to report the word back.
        s.header(header, word);
    }
    DeviceStateEPNodeSetChanged(device.deviceState->epNodes, node);
    return echoInteger(device, node, tagA, tagB, s.value(word));
}

// The counterpart of writeSetting for words from the device. The node is not marked as changed,
// because the device already has this word.
QXResult_enum updateSetting(const WordSetting& s, impl::DeviceCore& device,
                            const DeviceStateEPNodePtr& node, const std::uint8_t* data,
                            std::uint32_t length) {
    const ShadowWordDelivery delivery = storeDeliveredWord(*node, data, length);
    // Nothing was stored, so the header and the subscribers have nothing to follow; the helper's
    // result is passed on as it is.
    if (!delivery.stored) {
        return delivery.result;
    }
    const std::uint32_t word = delivery.word;
    if (s.header != nullptr) {
        std::uint8_t* header = waveHeader(device, *node);
        if (header == nullptr) {
            return QX_WARNING_NOT_HANDLED;
        }
        s.header(header, word);
    }
    // No client asked for this value, hence tag 0 and kNoRequester.
    return echoInteger(device, node, 0, kNoRequester, s.value(word));
}

// The callbacks hold a reference to the setting, not a copy. It must outlive the node, as the
// constants above do; a WordSetting local to the creating function would leave the callbacks
// dangling.
void wireSetting(const DeviceStateEPNodePtr& node, const WordSetting& s) {
    node->updateData = [&s](impl::DeviceCore& d, const DeviceStateEPNodePtr& e,
                            const std::uint8_t* data,
                            std::uint32_t length) { return updateSetting(s, d, e, data, length); };
    node->readData = [&s](impl::DeviceCore& d, const DeviceStateEPNodePtr& e, std::uint16_t a,
                          std::uint16_t b) { return readSetting(s, d, e, a, b); };
    // The unnamed double is ignored: these settings use only the integer form of a client's
    // number.
    node->writeNumber = [&s](impl::DeviceCore& d, const DeviceStateEPNodePtr& e, std::uint16_t a,
                             std::uint16_t b, double,
                             std::int64_t i) { return writeSetting(s, d, e, a, b, i); };
    node->sendWrite = DeviceStateSendWrite;
    node->sendRead = DeviceStateSendReadRequest;
}

// The hold-off: a word of milliseconds, given to clients as seconds.
QXResult_enum ScopeTrigHoldoffReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                       std::uint16_t tagA, std::uint16_t tagB) {
    return readEncodedWord<scopeHoldoffValue>(device, node, tagA, tagB);
}

// Needs both conversions, unlike read and update, which only decode: 0.25 s is encoded as word
// 250, and 250 decodes to 0.25 s.
QXResult_enum ScopeTrigHoldoffWriteData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                        std::uint16_t tagA, std::uint16_t tagB, double value,
                                        std::int64_t integer) {
    return writeEncodedWord<scopeHoldoffValue, scopeHoldoffWord>(device, node, tagA, tagB, value,
                                                                 integer);
}

QXResult_enum ScopeTrigHoldoffUpdateData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                         const std::uint8_t* data, std::uint32_t length) {
    return updateEncodedWord<scopeHoldoffValue>(device, node, data, length);
}

// Aux block of TRIGCHANNEL: {WAVE, TRIGCHANNEL, ENABLE}; of ENABLE: {TRIGCHANNEL, ENABLE}.
constexpr std::uint32_t kTrigWaveIndex = 0;
// These places must match the id lists that createScopesEPs passes to setAuxIds; reordering a list
// without the constants would make one node write into another's shadow word.
constexpr std::uint32_t kTrigEnableIndex = 2;
constexpr std::uint32_t kEnableTrigIndex = 0;

// Stores the client's form, so a scope that is off shows -1 and a continuous one -2 in the header,
// not the flag words.
void setTrigChannelHeader(std::uint8_t* header, std::uint32_t word) {
    writeLE<std::int32_t>(header + kScopeHeaderTrigChannel,
                          static_cast<std::int32_t>(scopeTrigChannelValue(word)));
}

// Can name a source while the scope is off: switching ENABLE off leaves this shadow word alone,
// and it stays until a client or the device replaces it.
QXResult_enum ScopeTrigChannelReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                       std::uint16_t tagA, std::uint16_t tagB) {
    return answerInteger(device, node, tagA, tagB, scopeTrigChannelValue(shadowWord(*node)));
}

// Choosing a source can also switch the scope: leaving "off" turns ENABLE on and choosing "off"
// turns it off. The links are checked before anything is stored, so a call that fails on them
// changes neither node.
QXResult_enum ScopeTrigChannelWriteData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                        std::uint16_t tagA, std::uint16_t tagB, double,
                                        std::int64_t integer) {
    const DeviceStateEPNodePtr wave = auxLinkNode(device, *node, kTrigWaveIndex);
    const DeviceStateEPNodePtr enable = auxLinkNode(device, *node, kTrigEnableIndex);
    if (!wave || wave->aux.size() < kScopeWaveHeaderSize || !enable) {
        return QX_WARNING_NOT_HANDLED;
    }
    const std::uint32_t word = scopeTrigChannelWord(integer);
    const std::uint32_t old = shadowWord(*node);
    // Only a step into or out of "off" moves ENABLE. From -1 to 2 it becomes 1; from 2 to 5 it
    // keeps its state, so a source can be changed while the scope is switched off without starting
    // it.
    if (word != old && (old == kScopeOff || word == kScopeOff)) {
        const std::uint32_t on = word != kScopeOff ? 1u : 0u;
        // ENABLE may already agree, for example when -1 is written after the scope was switched
        // off; its subscribers then get no repeated value.
        if (shadowWord(*enable) != on) {
            storeWord(*enable, on);
            const QXResult_enum notified = echoInteger(device, enable, 0, kNoRequester, on);
            if (notified != QX_SUCCESS) {
                return notified;
            }
        }
    }
    storeWord(*node, word);
    setTrigChannelHeader(wave->aux.data(), word);
    // ENABLE is not marked: its state reaches the device inside this node's word, in
    // ScopeTrigChannelSendWrite.
    DeviceStateEPNodeSetChanged(device.deviceState->epNodes, node);
    return echoInteger(device, node, tagA, tagB, scopeTrigChannelValue(word));
}

// Takes the trigger word reported by the device and derives ENABLE from it, since the device has
// no separate switch to report.
QXResult_enum ScopeTrigChannelUpdateData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                         const std::uint8_t* data, std::uint32_t length) {
    std::uint32_t word = 0;
    if (!deliveredWord(data, length, word)) {
        return QX_ERROR_LENGTH;
    }
    // A full reply FIFO drops the source's notification but must not keep ENABLE from
    // following the word: the on/off state is taken whatever became of the first record.
    QXResult_enum sourceResult = QX_SUCCESS;
    // A repeated word causes no notification and no header change. ENABLE is still compared below,
    // because a client may have switched it while the source stayed the same.
    if (word != shadowWord(*node)) {
        storeWord(*node, word);
        const DeviceStateEPNodePtr wave = auxLinkNode(device, *node, kTrigWaveIndex);
        if (!wave || wave->aux.size() < kScopeWaveHeaderSize) {
            return QX_WARNING_NOT_HANDLED;
        }
        setTrigChannelHeader(wave->aux.data(), word);
        sourceResult = echoInteger(device, node, 0, kNoRequester, scopeTrigChannelValue(word));
    }
    const DeviceStateEPNodePtr enable = auxLinkNode(device, *node, kTrigEnableIndex);
    if (!enable) {
        return QX_WARNING_NOT_HANDLED;
    }
    // Only kScopeOff means off; kScopeContinuous counts as on, like any chosen source.
    const std::uint32_t on = word != kScopeOff ? 1u : 0u;
    if (shadowWord(*enable) == on) {
        return sourceResult;
    }
    storeWord(*enable, on);
    const QXResult_enum enableResult = echoInteger(device, enable, 0, kNoRequester, on);
    // Both records have been tried by now; the source's failure takes precedence in the result.
    return sourceResult != QX_SUCCESS ? sourceResult : enableResult;
}

// The device gets the chosen source while the scope is on, and "off" while it is not.
QXResult_enum ScopeTrigChannelSendWrite(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                        std::uint32_t address) {
    // A missing ENABLE node counts as off.
    const DeviceStateEPNodePtr enable = auxLinkNode(device, *node, kTrigEnableIndex);
    const bool on = enable && shadowWord(*enable) != 0;
    // With source 3 and ENABLE 0 the device gets kScopeOff while the shadow word keeps 3, so
    // switching on again sends 3 without the client choosing it anew.
    const std::uint32_t word = on ? shadowWord(*node) : kScopeOff;
    // Without an address nothing is queued, and the call still succeeds.
    if (address != 0) {
        std::uint8_t bytes[4];
        writeLE<std::uint32_t>(bytes, word);
        device.queueWriteBegin(address, 4);
        device.queueWriteData(bytes, 4);
    }
    return QX_SUCCESS;
}

// Changes only shadow words; the device learns of the switch through TRIGCHANNEL's register.
QXResult_enum ScopeEnableWriteData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                   std::uint16_t tagA, std::uint16_t tagB, double,
                                   std::int64_t integer) {
    const DeviceStateEPNodePtr trig = auxLinkNode(device, *node, kEnableTrigIndex);
    if (!trig) {
        return QX_WARNING_NOT_HANDLED;
    }
    const std::uint32_t on = integer != 0 ? 1u : 0u;
    // Writing the state ENABLE already has leaves the source alone.
    if (on != shadowWord(*node)) {
        storeWord(*node, on);
        // Switched on while no source was chosen: the scope runs without trigger.
        if (on == 1 && shadowWord(*trig) == kScopeOff) {
            // Without this, ScopeTrigChannelSendWrite would find ENABLE on but still send the
            // stored kScopeOff. The -2 in the echo is the client's form of kScopeContinuous.
            storeWord(*trig, kScopeContinuous);
            const QXResult_enum notified = echoInteger(device, trig, 0, kNoRequester, -2);
            if (notified != QX_SUCCESS) {
                return notified;
            }
        }
    }
    // The trigger node is marked because it alone has the register and the send callback. This
    // comes after both shadow words are set, since that callback reads them both, and happens even
    // when the state did not change.
    DeviceStateEPNodeSetChanged(device.deviceState->epNodes, trig);
    return echoInteger(device, node, tagA, tagB, on);
}

// Stores the ids as consecutive 32-bit words for auxLinkNode to look up by index. The size is
// given in bytes: three ids make 12.
void setAuxIds(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
               std::initializer_list<std::int32_t> ids) {
    const std::vector<std::int32_t> words(ids);
    DeviceStateEPNodeSetAux(device, node, static_cast<unsigned>(4 * words.size()), words.data());
}

}  // namespace

QXResult_enum createScopesEPs(impl::DeviceCore& device, DeviceStateNodeGroup* group,
                              const std::shared_ptr<TreeNode>& root, std::uint16_t /*version*/,
                              const std::shared_ptr<FeatureItem*[]>& items,
                              std::uint32_t rangeCount) {
    // Scope n takes its registers from instance n of range 0 and its samples from instance n of
    // range 1, so both need the same count. The range count is tested first, which keeps items[1]
    // from being read when there is no second range.
    if (rangeCount != 2 || items[0]->count != items[1]->count) {
        return QX_ERROR_LENGTH;
    }
    // A copy of the constant table, because the window size is known only from the feature record.
    std::array<NodeRow, kRowCount> rows;
    std::copy(std::begin(kScopeRows), std::end(kScopeRows), rows.begin());
    rows[kWaveRow].size = static_cast<int>(items[1]->stride);

    for (std::uint32_t n = 0; n < items[0]->count; ++n) {
        // One entry per row, in the order of ScopeRow. The rows are shared by all scopes; n
        // selects the instance.
        const std::vector<BuiltNodeRow> built =
            buildNodeRows(device, group, root, rows, items.get(), rangeCount, static_cast<int>(n));
        const DeviceStateEPNodePtr& wave = built[kWaveRow].ep;
        // Reserves the wave header that the settings below fill in. With a smaller block,
        // waveHeader would answer null and ScopeWaveUpdateData would refuse every wave.
        DeviceStateEPNodeSetAux(device, wave, kScopeWaveHeaderSize, nullptr);
        wave->updateData = ScopeWaveUpdateData;

        const DeviceStateEPNodePtr& channel = built[kChannelRow].ep;
        const DeviceStateEPNodePtr& time = built[kTimeRow].ep;
        const DeviceStateEPNodePtr& bwLimit = built[kBWLimitRow].ep;
        wireSetting(channel, kChannel);
        wireSetting(time, kTime);
        wireSetting(bwLimit, kBWLimit);
        // Until a client's write or a delivery replaces it, a read of TIME answers 1. The node is
        // not marked as changed, so this start value is not an order to the device.
        storeWord(*time, 1);
        for (const DeviceStateEPNodePtr& ep : {channel, time, bwLimit}) {
            // The link comes before the read request: the answer runs updateSetting, which needs
            // the wave header.
            setAuxIds(device, ep, {wave->epId});
            DeviceStateRequestRead(device, ep->epId);
        }

        const DeviceStateEPNodePtr& trig = built[kTrigChannelRow].ep;
        // TRIGCHANNEL has callbacks of its own because its word also drives ENABLE, which a
        // WordSetting cannot express.
        trig->updateData = ScopeTrigChannelUpdateData;
        trig->sendWrite = ScopeTrigChannelSendWrite;
        trig->sendRead = DeviceStateSendReadRequest;
        trig->readData = ScopeTrigChannelReadData;
        trig->writeNumber = ScopeTrigChannelWriteData;
        // Starts as off, so that a read answers -1 and switching ENABLE on before a source is
        // known selects continuous running.
        storeWord(*trig, kScopeOff);

        const DeviceStateEPNodePtr& enable = built[kEnableRow].ep;
        // ENABLE gets no update or send callback and no read request: both directions pass through
        // TRIGCHANNEL, whose deliveries set its shadow word.
        enable->readData = BoolReadData;
        enable->writeNumber = ScopeEnableWriteData;

        const DeviceStateEPNodePtr& edge = built[kTrigEdgeRow].ep;
        // The edge is a plain switch without a wave header field, so the general boolean callbacks
        // are enough.
        edge->updateData = BoolUpdateData;
        edge->sendWrite = DeviceStateSendWrite;
        edge->sendRead = DeviceStateSendReadRequest;
        edge->readData = BoolReadData;
        edge->writeNumber = BoolWriteData;
        const DeviceStateEPNodePtr& level = built[kTrigLevelRow].ep;
        wireSetting(level, kTrigLevel);
        const DeviceStateEPNodePtr& holdoff = built[kTrigHoldoffRow].ep;
        holdoff->updateData = ScopeTrigHoldoffUpdateData;
        holdoff->sendWrite = DeviceStateSendWrite;
        holdoff->sendRead = DeviceStateSendReadRequest;
        holdoff->readData = ScopeTrigHoldoffReadData;
        holdoff->writeNumber = ScopeTrigHoldoffWriteData;
        // None of these three touches the wave header, so they are read back without aux links.
        for (const DeviceStateEPNodePtr& ep : {edge, level, holdoff}) {
            DeviceStateRequestRead(device, ep->epId);
        }

        // The links between the two nodes can be set only now that both exist, and must precede
        // the read request for TRIGCHANNEL: without them its update callback would end in
        // QX_WARNING_NOT_HANDLED and ENABLE would not follow the device.
        setAuxIds(device, enable, {trig->epId, enable->epId});
        setAuxIds(device, trig, {wave->epId, trig->epId, enable->epId});
        DeviceStateRequestRead(device, trig->epId);
    }
    return QX_SUCCESS;
}

}  // namespace trlab
