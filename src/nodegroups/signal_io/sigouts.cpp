/*
 * Builds the nodes of each signal output and its mixer channels and connects them to the handlers
 * that move values between clients, the nodes' shadow words, the instrument and the attached
 * modules. A client's write is coded into the shadow word, echoed as the value actually stored
 * and, where modules follow the node, passed on to them; a word delivered by the instrument goes
 * the same way, with the modules told first that it was reported. Enable and waveform of a channel
 * share one register, so their nodes are linked and the enable node sends for both. On hardware
 * below revision 4 the range and waveform handlers also call each other, to keep square waves out
 * of the 10 V range.
 */
#include "nodegroups/signal_io/sigouts.h"

#include <array>
#include <vector>

#include "device/device_core.h"
#include "device/device_log.h"
#include "device/state/bool_callbacks.h"
#include "device/state/bringup_hold.h"
#include "device/state/command_handling.h"
#include "device/state/device_command.h"
#include "device/state/device_poll.h"
#include "device/state/ep_value_replies.h"
#include "device/state/shadow_word.h"
#include "device/state/value_reply.h"
#include "modules/module_calls.h"
#include "modules/module_param_ids.h"
#include "nodegroups/aux_links.h"
#include "nodegroups/node_table.h"
#include "nodegroups/signal_io/sigout_encodings.h"
#include "tree/value_record.h"

namespace trlab {
namespace {

// Also the length of the id tables in createSigOutsEPs, which are indexed by channel number; the
// stride check there keeps every channel below this bound.
constexpr std::uint32_t kMaxChannels = 8;
// Hardware below this revision cannot give out a square wave in the 10 V range.
constexpr std::uint32_t kFullSquareRevision = 4;

// clang-format off
constexpr NodeOptionSpec kOnOptions[] = {{"Output off", 0}, {"Output on", 1}};
constexpr NodeOptionSpec kAddOptions[] = {{"Adder off", 0}, {"Adder on", 1}};
// The values are the two enable bits of the channel word as they stand. States 2 and 3 wait for a
// sign change, so a channel in state 2 is still on, and modules are told "on" for every state but
// 0.
constexpr NodeOptionSpec kEnableOptions[] = {
    {"Channel off (unconditionally)", 0},
    {"Channel on (unconditionally)", 1},
    {"Channel off (will be turned off on next change of sign from negative to positive)", 2},
    {"Channel on (will be turned on on next change of sign from negative to positive)", 3}};
constexpr NodeOptionSpec kWaveformOptions[] = {{"Sine", 0}, {"Square", 1}};

// The range's options are keyed by volts, not by register code. They must equal the values of
// sigOutRangeVolts, since a read answers with one of those and a client then finds the matching
// option.
void describeRangeOptions(TreeNode& node) {
    static const NodeDoubleOptionTable table{{"0.01 V range", 0.01, ""},
                                             {"0.1 V range", 0.1, ""},
                                             {"1 V range", 1.0, ""},
                                             {"10 V range", 10.0, ""}};
    setOptions(node, table);
}

// Positions in the vector that buildNodeRows returns for kSigOutRows. The two lists must keep the
// same order: a row inserted in only one of them would give the handlers to the wrong nodes.
enum SigOutRow : std::size_t {
    kInstanceRow,
    kOnRow,
    kAddRow,
    kRangeRow,
    kOffsetRow,
    kEnablesRow,
    kAmplitudesRow,
    kWaveformsRow
};

// The rows with an endpoint are the four words of register range 0, at offsets 0, 4, 8 and 12.
// ENABLES, AMPLITUDES and WAVEFORMS are plain branches; createSigOutsEPs hangs one node per mixer
// channel below each.
constexpr NodeRow kSigOutRows[] = {
    {.level = 0, .naming = NodeNaming::kInstance, .order = 1, .kind = 266,
     .shortText = "Nodes of a Signal Output."},
    {.level = 1, .name = "ON", .order = 1, .kind = 267, .setting = true, .read = "integer",
     .write = "integer", .unit = "Boolean", .defaultValue = intValue(0),
     .options = &optionTable<kOnOptions>, .shortText = "Switches the output on and off.",
     .endpoint = true, .bytes = 4, .range = 0, .offset = 0, .size = 4},
    {.level = 1, .name = "ADD", .order = 2, .kind = 268, .setting = true, .read = "integer",
     .write = "integer", .unit = "Boolean", .defaultValue = intValue(0),
     .options = &optionTable<kAddOptions>, .shortText = "Switches the output adder on and off.",
     .endpoint = true, .bytes = 4, .range = 0, .offset = 4, .size = 4},
    {.level = 1, .name = "RANGE", .order = 3, .kind = 269, .setting = true, .read = "double",
     .write = "double", .unit = "V", .precision = intValue(2), .defaultValue = doubleValue(1.0),
     .shortText = "Selects the output range for the Signal Output.",
     .describeMore = &describeRangeOptions, .endpoint = true, .bytes = 4, .range = 0,
     .offset = 8, .size = 4},
    {.level = 1, .name = "OFFSET", .order = 4, .kind = 270, .setting = true, .read = "double",
     .write = "double", .unit = "Gain", .precision = intValue(4),
     .defaultValue = doubleValue(0.0), .from = intValue(-1), .to = intValue(1),
     .shortText = "Offset added to the Signal Output.",
     .detailed = "Multiply this value with the range setting to obtain offset voltage in V.",
     .endpoint = true, .bytes = 4, .range = 0, .offset = 12, .size = 4},
    {.level = 1, .name = "ENABLES", .order = 5, .kind = 271,
     .shortText = "Switches for channels in the mixer."},
    {.level = 1, .name = "AMPLITUDES", .order = 6, .kind = 273,
     .shortText = "Amplitudes for channels in the mixer."},
    {.level = 1, .name = "WAVEFORMS", .order = 7, .kind = 275},
};

// The channel rows; their offset is that of channel 0 and moves by 8 bytes per channel.
constexpr NodeRow kEnableRow = {
    .naming = NodeNaming::kInstance, .order = 1, .kind = 272, .setting = true,
    .read = "integer", .write = "integer", .options = &optionTable<kEnableOptions>,
    .shortText = "Switches a channel in the mixer on and off.", .endpoint = true, .bytes = 4,
    .range = 1, .offset = 0, .size = 4};
// The amplitude is the second word of a channel's 8 bytes: channel 0 has it at offset 4, channel 6
// at 4 + 8 * 6 = 52.
constexpr NodeRow kAmplitudeRow = {
    .naming = NodeNaming::kInstance, .order = 1, .kind = 274, .setting = true,
    .read = "double", .write = "double", .unit = "Gain", .precision = intValue(4),
    .from = intValue(-1), .to = intValue(1),
    .shortText = "Fraction of the output range added to the output signal.",
    .detailed = "Multiply this value with the range setting to obtain voltage in V.",
    .endpoint = true, .bytes = 4, .range = 1, .offset = 4, .size = 4};
// The waveform has the enable's offset and a size of 0, because it is bit 2 of the channel word
// and no register of its own. Its node is neither read nor sent by itself: deliveries reach it
// through SigOutEnableUpdateData, writes leave through SigOutEnableComposeWrite.
constexpr NodeRow kWaveformRow = {
    .naming = NodeNaming::kInstance, .order = 1, .kind = 276, .setting = true,
    .read = "integer", .write = "integer", .defaultValue = intValue(0),
    .options = &optionTable<kWaveformOptions>,
    .shortText = "Waveforms for a channel in the mixer.",
    .detailed =
        "For hardware revisions 1.4 and lower, the output signal range for rectangular output "
        "is limited to 1 V.",
    .endpoint = true, .bytes = 4, .range = 1, .offset = 0, .size = 0};

// clang-format on

std::uint32_t channelOf(const DeviceStateEPNode& node) {
    // An enable node at offset 48 belongs to channel 6.
    return static_cast<std::uint32_t>(node.offset) / 8;
}

bool belowFullSquareRevision(impl::DeviceCore& device) {
    return device.deviceState->hwRevision < kFullSquareRevision;
}

// Hands a changed value of the node to the modules that follow it.
void updateSigoutModuleEPs(const DeviceStateEPNodePtr& node, int kind, std::int64_t integer,
                           double value) {
    const std::uint32_t output = node->instanceIndex();
    // Amplitude, range and offset pass on the double and ignore the integer; enable and on do the
    // reverse. A caller therefore has to fill only the argument its kind uses.
    switch (kind) {
        case kModuleSigOutAmplitude:
            // The amplitude word lies 4 bytes into its channel's slot: offset 52 gives (52 - 4) /
            // 8 = 6.
            setModulesDouble(node->modules, kind, output,
                             static_cast<std::uint32_t>(node->offset - 4) / 8, value);
            return;
        case kModuleSigOutEnable:
            setModulesBool(node->modules, kind, output, channelOf(*node), integer != 0);
            return;
        case kModuleSigOutRange:
        case kModuleSigOutOffset:
            setModulesDouble(node->modules, kind, output, 0, value);
            return;
        case kModuleSigOutOn:
            setModulesBool(node->modules, kind, output, 0, integer != 0);
            return;
        default:
            deviceLog(logging::warning, "updateSigoutModuleEPs: No node kind recognized");
            return;
    }
}

// The same for a value the instrument reports having changed itself: the modules are told so
// first (an impedance channel's results meanwhile were reckoned with the drive before).
void reportSigoutModuleEPs(const DeviceStateEPNodePtr& node, int kind, std::int64_t integer,
                           double value) {
    setModulesBool(node->modules, kModuleSigOutReported, node->instanceIndex(), 0, true);
    if (kind == kModuleSigOutEnable) {
        setModulesBool(node->modules, kind, node->instanceIndex(), channelOf(*node), integer != 0);
    } else {
        updateSigoutModuleEPs(node, kind, integer, value);
    }
}

// The instrument has taken this server's writes of the node (it answered the read sent
// behind the last one): the modules that follow the node learn that it holds the node's value.
QXResult_enum confirmSigoutWrite(const DeviceStateEPNodePtr& node, int kind) {
    const std::uint32_t output = node->instanceIndex();
    // The value is decoded from the shadow word, so the modules get what the register can hold and
    // not the number the client sent. The Held kinds are separate from the plain ones, which lets
    // a module tell a value that was set from one the instrument has taken.
    const std::uint32_t word = shadowWord(*node);
    switch (kind) {
        case kModuleSigOutAmplitude:
            return setModulesDouble(node->modules, kModuleSigOutAmplitudeHeld, output,
                                    static_cast<std::uint32_t>(node->offset - 4) / 8,
                                    sigOutAmplitudeValue(word));
        case kModuleSigOutEnable:
            // Only bits 0 and 1 count, and state 2 is still on until the next sign change, so
            // anything but 0 is reported as enabled.
            return setModulesBool(node->modules, kModuleSigOutEnableHeld, output, channelOf(*node),
                                  (word & 3u) != 0);
        case kModuleSigOutRange:
            return setModulesDouble(node->modules, kModuleSigOutRangeHeld, output, 0,
                                    sigOutRangeVolts(word));
        case kModuleSigOutOffset:
            return setModulesDouble(node->modules, kModuleSigOutOffsetHeld, output, 0,
                                    sigOutOffsetValue(word));
        case kModuleSigOutOn:
            return setModulesBool(node->modules, kModuleSigOutOnHeld, output, 0, word != 0);
        default:
            return QX_SUCCESS;
    }
}

// A node of the drive that modules follow has each write read back (confirmSigoutWrite).
template <int kKind>
void confirmWritesToModules(const DeviceStateEPNodePtr& node) {
    // The module list is looked at once, while the node is being built, so the modules must be
    // attached to the node before this call. Nodes that no module follows get no callback.
    if (!node->modules.empty()) {
        node->confirmWrite = [](impl::DeviceCore&, const DeviceStateEPNodePtr& n) {
            return confirmSigoutWrite(n, kKind);
        };
    }
}

// Declared ahead because range and waveform writes reach each other through the two helpers below.
// The calls cannot go round in a circle: the limit writes 1 V, which never resets waveforms, and
// the reset writes sine, which never limits the range.
QXResult_enum SigOutRangeWriteData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                   std::uint16_t tagA, std::uint16_t tagB, double value,
                                   std::int64_t integer);
QXResult_enum SigOutWaveformWriteData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                      std::uint16_t tagA, std::uint16_t tagB, double value,
                                      std::int64_t integer);

// A square wave on old hardware: a 10 V range drops to 1 V, announced to every subscriber.
QXResult_enum limitSigOutRangeForSquare(impl::DeviceCore& device,
                                        const DeviceStateEPNodePtr& range) {
    // Codes 0 to 2 are 1 V or less. The test is not for code 3 alone because sigOutRangeVolts
    // takes every higher code as 10 V.
    if (shadowWord(*range) <= 2) {
        return QX_SUCCESS;
    }
    // Exactly 1.0 is not above 1.0, so sigOutRangeCode gives code 2. Going through the full write
    // also sends the range command and informs the modules, just as for a client's change.
    return SigOutRangeWriteData(device, range, 0, kNoRequester, 1.0, 1);
}

// The 10 V range on old hardware: every waveform of the output goes back to sine, also those
// whose change finds no room to be announced (the first such result is returned).
QXResult_enum resetSigOutWaveforms(impl::DeviceCore& device, const DeviceStateEPNodePtr& range) {
    QXResult_enum first = QX_SUCCESS;
    for (std::uint32_t m = 0; m < kMaxChannels; ++m) {
        // The range node's links are the waveform nodes by channel number. An output that mixes
        // only channels 6 and 7 has no node in the slots 0 to 5, so gaps are skipped and do not
        // end the loop.
        const DeviceStateEPNodePtr waveform = auxLinkNode(device, *range, m);
        if (!waveform) {
            continue;
        }
        // Writing 0 stores sine and marks the channel's enable node changed, which is what gets
        // the channel word sent again with bit 2 cleared.
        const QXResult_enum result =
            SigOutWaveformWriteData(device, waveform, 0, kNoRequester, 0.0, 0);
        if (first == QX_SUCCESS) {
            first = result;
        }
    }
    return first;
}

// BoolUpdateData does the storing and announcing; this adds the modules. A length error is the one
// result that keeps them from being told, as there is then no word to pass on.
QXResult_enum SigOutOnUpdateData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                 const std::uint8_t* data, std::uint32_t length) {
    const QXResult_enum result = BoolUpdateData(device, node, data, length);
    // Every delivery the node took reaches the modules, announced or not.
    std::uint32_t word = 0;
    if (result != QX_ERROR_LENGTH && deliveredWord(data, length, word)) {
        reportSigoutModuleEPs(node, kModuleSigOutOn, word, 0.0);
    }
    return result;
}

// The modules get the client's integer as "not 0", so 5 counts as on. They are told even when the
// echo to the clients failed, because only a length error means that the write was refused.
QXResult_enum SigOutOnWriteData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                std::uint16_t tagA, std::uint16_t tagB, double value,
                                std::int64_t integer) {
    const QXResult_enum result = BoolWriteData(device, node, tagA, tagB, value, integer);
    if (result != QX_ERROR_LENGTH) {
        updateSigoutModuleEPs(node, kModuleSigOutOn, integer, 0.0);
    }
    return result;
}

// Answers from the shadow word without asking the instrument: code 2 is answered as 1.0. The
// offset, amplitude, enable and waveform reads work in the same way.
QXResult_enum SigOutRangeReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                  std::uint16_t tagA, std::uint16_t tagB) {
    return answerDouble(device, node, tagA, tagB, sigOutRangeVolts(shadowWord(*node)));
}

QXResult_enum SigOutRangeWriteData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                   std::uint16_t tagA, std::uint16_t tagB, double value,
                                   std::int64_t integer) {
    // The request is raised to the next range that covers it: 0.5 V gives code 2, and 1.0 V is
    // what gets stored and echoed. Requests above 10 V also end at code 3.
    const std::uint32_t code = sigOutRangeCode(value);
    // The command goes first: when it cannot be queued the range stays as it was, so that
    // clients, modules and the PID update never miss a range the device was given.
    const QXResult_enum queued =
        RangeUpdate(device, node->instanceIndex(), code, nullptr, RangeUpdateTimeout, nullptr);
    if (queued != QX_SUCCESS) {
        return queued;
    }
    // Has to be taken before the shadow word is overwritten; afterwards the two would always be
    // equal and the waveforms would never be reset.
    const bool changed = code != shadowWord(*node);
    storeWord(*node, code);
    DeviceStateEPNodeSetChanged(device.deviceState->epNodes, node);
    device.deviceState->pidUpdatePending = 1;
    QXResult_enum reset = QX_SUCCESS;
    // Only the step into 10 V resets the waveforms. Setting 10 V again needs no reset, since on
    // such hardware SigOutWaveformWriteData lowers the range before it accepts a square wave.
    if (code == kSigOutRange10V && changed && belowFullSquareRevision(device)) {
        reset = resetSigOutWaveforms(device, node);
    }
    const double volts = sigOutRangeVolts(code);
    // Clients are told the volts of the stored code, not the number that was requested, so all of
    // them show the range the output has.
    const QXResult_enum echoed = echoDouble(device, node, tagA, tagB, volts);
    // The modules follow the range the output drives with (the impedance channels take their
    // drive's volts from it), whether or not the clients could be told.
    updateSigoutModuleEPs(node, kModuleSigOutRange, integer, volts);
    // A failed waveform reset is reported ahead of a failed echo. In both cases the new range is
    // already stored and stays.
    return reset != QX_SUCCESS ? reset : echoed;
}

QXResult_enum SigOutRangeUpdateData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                    const std::uint8_t* data, std::uint32_t length) {
    const ShadowWordDelivery delivery = storeDeliveredWord(*node, data, length);
    // When no word was stored there is nothing to announce, and the result of the attempt is
    // handed on as it is.
    if (!delivery.stored) {
        return delivery.result;
    }
    const std::uint32_t code = delivery.word;
    QXResult_enum reset = QX_SUCCESS;
    // The range is already stored here, so a range the instrument reports is never refused; on old
    // hardware the waveforms give way instead.
    if (code > 2 && belowFullSquareRevision(device)) {
        // The waveforms come with the channel words: while the instrument's are not all read,
        // the reset waits for them, so that it composes no channel word from stand-ins.
        reset = DeviceStateAfterReads(device, node->epId, [epId = node->epId](impl::DeviceCore& d) {
            // The work may run later, so it keeps the node's id and looks the node up again; a
            // node that is gone by then ends it quietly.
            const DeviceStateEPNodePtr range = DeviceStateEPNodesGet(d.deviceState->epNodes, epId);
            // Every condition is tested again, because the range may have been lowered while the
            // reads were outstanding. The waveforms would then be set to sine for no reason.
            if (!range || shadowWord(*range) <= 2 || !belowFullSquareRevision(d)) {
                return QX_SUCCESS;
            }
            return resetSigOutWaveforms(d, range);
        });
    }
    // The range is stored: clients, the PID update and the modules follow it also when the
    // waveforms' changes found no room to be announced (a later report of the same range
    // would not tell them again).
    const double volts = sigOutRangeVolts(code);
    const QXResult_enum published = echoDouble(device, node, 0, kNoRequester, volts);
    device.deviceState->pidUpdatePending = 1;
    reportSigoutModuleEPs(node, kModuleSigOutRange, code, volts);
    return reset != QX_SUCCESS ? reset : published;
}

QXResult_enum SigOutOffsetReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                   std::uint16_t tagA, std::uint16_t tagB) {
    // Word 16384 is answered as 0.5, half of the range and not a voltage.
    return answerDouble(device, node, tagA, tagB, sigOutOffsetValue(shadowWord(*node)));
}

QXResult_enum SigOutAmplitudeReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                      std::uint16_t tagA, std::uint16_t tagB) {
    return answerDouble(device, node, tagA, tagB, sigOutAmplitudeValue(shadowWord(*node)));
}

// The offset and the amplitudes: a fraction of the range in a register word.
struct FractionCoding {
    // The function word encodes and value decodes. They are inverse except for limiting and
    // truncation, which is why writeFraction runs both. The same two functions below then serve
    // the offset and the amplitudes, which differ only in this record.
    std::uint32_t (*word)(double);
    double (*value)(std::uint32_t);
    int moduleKind;
};
constexpr FractionCoding kOffsetCoding{sigOutOffsetWord, sigOutOffsetValue, kModuleSigOutOffset};
constexpr FractionCoding kAmplitudeCoding{sigOutAmplitudeWord, sigOutAmplitudeValue,
                                          kModuleSigOutAmplitude};

QXResult_enum writeFraction(const FractionCoding& coding, impl::DeviceCore& device,
                            const DeviceStateEPNodePtr& node, std::uint16_t tagA,
                            std::uint16_t tagB, double value, std::int64_t integer) {
    // A fraction outside the range is limited and not refused: an offset of 1.5 becomes word
    // 32767, and the write goes on without an error.
    const std::uint32_t word = coding.word(value);
    storeWord(*node, word);
    DeviceStateEPNodeSetChanged(device.deviceState->epNodes, node);
    // Decoded again so that clients and modules hear what the register holds: an amplitude of 0.5
    // is 65535.5, truncated to 65535, and comes back as about 0.499996.
    const double stored = coding.value(word);
    const QXResult_enum echoed = echoDouble(device, node, tagA, tagB, stored);
    // The modules follow what the output drives, whether or not the clients could be told.
    updateSigoutModuleEPs(node, coding.moduleKind, integer, stored);
    return echoed;
}

QXResult_enum updateFraction(const FractionCoding& coding, impl::DeviceCore& device,
                             const DeviceStateEPNodePtr& node, const std::uint8_t* data,
                             std::uint32_t length) {
    const ShadowWordDelivery delivery = storeDeliveredWord(*node, data, length);
    if (!delivery.stored) {
        return delivery.result;
    }
    const std::uint32_t word = delivery.word;
    const double value = coding.value(word);
    const QXResult_enum published = echoDouble(device, node, 0, kNoRequester, value);
    // The modules are told after the clients, and also when publishing failed, since the shadow
    // word already holds the new value.
    reportSigoutModuleEPs(node, coding.moduleKind, word, value);
    return published;
}

QXResult_enum SigOutEnableReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                   std::uint16_t tagA, std::uint16_t tagB) {
    const std::uint32_t word = shadowWord(*node);
    // The enable handlers store only 0 to 3, so the cap matters only for a word put into the
    // shadow in some other way.
    return answerInteger(device, node, tagA, tagB, word > 3 ? 3 : word);
}

QXResult_enum SigOutWaveformReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                     std::uint16_t tagA, std::uint16_t tagB) {
    const std::uint32_t word = shadowWord(*node);
    return answerInteger(device, node, tagA, tagB, word > 1 ? 1 : word);
}

QXResult_enum SigOutEnableWriteData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                    std::uint16_t tagA, std::uint16_t tagB, double /*value*/,
                                    std::int64_t integer) {
    // Limited while still 64 bits wide: 7 becomes 3 and -5 becomes 0. Casting first would drop the
    // high bits and turn 4294967296 into 0, that is, switch the channel off.
    const std::uint32_t enable =
        integer < 0 ? 0u : (integer > 3 ? 3u : static_cast<std::uint32_t>(integer));
    storeWord(*node, enable);
    DeviceStateEPNodeSetChanged(device.deviceState->epNodes, node);
    const QXResult_enum echoed = echoInteger(device, node, tagA, tagB, enable);
    // Uses the limited state and not the client's integer: for -5 the channel is stored as off,
    // while "not 0" of the raw number would tell the modules it is on.
    setModulesBool(node->modules, kModuleSigOutEnable, node->instanceIndex(), channelOf(*node),
                   enable != 0);
    return echoed;
}

// Splits one delivered channel word over two nodes: word 5 (binary 101) is enable state 1 with a
// square wave, word 6 is state 2 with a square wave. The enable part is handled first, then the
// waveform of the linked node.
QXResult_enum SigOutEnableUpdateData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                     const std::uint8_t* data, std::uint32_t length) {
    std::uint32_t word = 0;
    if (!deliveredWord(data, length, word)) {
        return QX_ERROR_LENGTH;
    }
    const std::uint32_t enable = word & 3u;
    // Only the enable bits are compared and stored. When the word goes from 1 to 5, the enable
    // node stays silent and just the waveform is announced; storing the whole word would mix the
    // waveform bit into the enable state.
    if (enable != shadowWord(*node)) {
        storeWord(*node, enable);
        const QXResult_enum published = echoInteger(device, node, 0, kNoRequester, enable);
        reportSigoutModuleEPs(node, kModuleSigOutEnable, enable, 0.0);
        if (published != QX_SUCCESS) {
            return published;
        }
    }
    // Link 0 of an enable node is its waveform node. It is unset until createSigOutsEPs has built
    // the waveform, and without it bit 2 has nowhere to go.
    const DeviceStateEPNodePtr waveform = auxLinkNode(device, *node, 0);
    if (!waveform) {
        return QX_SUCCESS;
    }
    const std::uint32_t square = (word >> 2) & 1u;
    if (square == shadowWord(*waveform)) {
        return QX_SUCCESS;
    }
    // Stored before the range is looked at, because the work queued below checks this shadow word
    // to see whether the square wave is still wanted.
    storeWord(*waveform, square);
    if (square == 1 && belowFullSquareRevision(device)) {
        // The range may not be read yet: the limit waits for the instrument's values.
        const QXResult_enum limited = DeviceStateAfterReads(
            device, waveform->epId, [epId = waveform->epId](impl::DeviceCore& d) {
                const DeviceStateEPNodePtr square =
                    DeviceStateEPNodesGet(d.deviceState->epNodes, epId);
                // The waveform may have gone back to sine before this runs; the range is then left
                // as it is.
                if (!square || shadowWord(*square) != 1 || !belowFullSquareRevision(d)) {
                    return QX_SUCCESS;
                }
                // Link 1 of a waveform node is the output's range node; link 0 is its enable node.
                const DeviceStateEPNodePtr range = auxLinkNode(d, *square, 1);
                return range ? limitSigOutRangeForSquare(d, range) : QX_SUCCESS;
            });
        if (limited != QX_SUCCESS) {
            return limited;
        }
    }
    // Only clients are told here: there is no module kind for the waveform.
    return echoInteger(device, waveform, 0, kNoRequester, square);
}

// Builds the 4 bytes of the channel word from both shadow words at the time of sending, so changes
// to enable and waveform made before that go out together: state 1 with a square wave gives 5.
// Returning false means there is nothing to send.
bool SigOutEnableComposeWrite(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                              std::vector<std::uint8_t>& bytes) {
    // The word holds the waveform too: without its partner the channel is not sent at all,
    // rather than with a waveform bit read from nowhere.
    const DeviceStateEPNodePtr waveform = auxLinkNode(device, *node, 0);
    if (!waveform) {
        return false;
    }
    bytes.resize(4);
    writeLE<std::uint32_t>(bytes.data(),
                           sigOutChannelWord(shadowWord(*node), shadowWord(*waveform)));
    return true;
}

// Uses the same composing function that the node carries as composeWrite, so the bytes are built
// in one place for either route.
QXResult_enum SigOutEnableSendWrite(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                    std::uint32_t address) {
    return DeviceStateSendComposedWrite(device, node, address, SigOutEnableComposeWrite);
}

QXResult_enum SigOutWaveformWriteData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                      std::uint16_t tagA, std::uint16_t tagB, double /*value*/,
                                      std::int64_t integer) {
    // Any positive number selects square; zero and negative numbers select sine.
    const std::uint32_t square = integer > 0 ? 1u : 0u;
    // Compared before storing. An unchanged square wave skips the range check, since the range was
    // already dealt with when the square wave was taken.
    const bool changed = square != shadowWord(*node);
    // The range is limited before the waveform is taken, so that a range that cannot be
    // limited never leaves a square wave in the 10 V range.
    if (changed && square == 1 && belowFullSquareRevision(device)) {
        // Without a linked range node there is nothing to limit, and the waveform is still stored.
        if (const DeviceStateEPNodePtr range = auxLinkNode(device, *node, 1)) {
            const QXResult_enum limited = limitSigOutRangeForSquare(device, range);
            if (limited != QX_SUCCESS) {
                return limited;
            }
        }
    }
    // Stored before the enable node is marked changed, because that node's write reads this shadow
    // word. The waveform node itself is not marked: it has no send function.
    storeWord(*node, square);
    if (const DeviceStateEPNodePtr enable = auxLinkNode(device, *node, 0)) {
        DeviceStateEPNodeSetChanged(device.deviceState->epNodes, enable);
    }
    return echoInteger(device, node, tagA, tagB, square);
}

// The mixer channels an output has: demodulator feature versions below 2 mix the channels 6
// and 7, version 3 one channel per demodulator, the others one per channel slot.
void chooseMixerChannels(const DeviceState& state, std::uint32_t slots, std::uint32_t& first,
                         std::uint32_t& last) {
    first = 0;
    // Both bounds are inclusive. With 0 slots the subtraction wraps to the largest value, and the
    // loops in createSigOutsEPs stop at once through their own m < slots test. That test also
    // trims the fixed channels 6 and 7 when there are fewer slots.
    last = slots - 1;
    if (state.demodVersion < 2) {
        first = 6;
        last = 7;
    } else if (state.demodVersion == 3) {
        last = state.demodCount - 1;
    }
}

void setAuxWords(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                 const std::int32_t* words, unsigned count) {
    // The length is in bytes: the two partners of a waveform node make 8.
    DeviceStateEPNodeSetAux(device, node, 4 * count, words);
}

DeviceStateEPNodePtr addChannel(impl::DeviceCore& device, DeviceStateNodeGroup* group,
                                const std::shared_ptr<TreeNode>& parent, const NodeRow& channelRow,
                                const std::shared_ptr<FeatureItem*[]>& items, std::uint32_t n,
                                std::uint32_t m) {
    // The row is copied because the constant one is shared by all channels and outputs; only the
    // copy's offset is moved.
    NodeRow row = channelRow;
    row.offset += static_cast<int>(8 * m);
    // Channel nodes carry their mixer channel's number, not their position.
    return createNodeRowEP(device, group, parent, row, items.get(), 2, static_cast<int>(n),
                           static_cast<int>(m));
}

}  // namespace

// Handed to RangeUpdate by SigOutRangeWriteData. It only logs: the range stored at the write is
// not taken back.
void RangeUpdateTimeout(impl::DeviceCore& device, void* /*user*/) {
    // Summed: each range a client sets meets an instrument that does not answer.
    deviceLogSummed(LogSummaryKind::DeviceRequestFailed, device.serial, "RangeUpdateTimeout.");
}

QXResult_enum createSigOutsEPs(impl::DeviceCore& device, DeviceStateNodeGroup* group,
                               const std::shared_ptr<TreeNode>& root, std::uint16_t /*version*/,
                               const std::shared_ptr<FeatureItem*[]>& items,
                               std::uint32_t rangeCount) {
    // Needs two register ranges, one for the outputs and one for their channels, with an entry for
    // each output in both. The order matters: items is only read once the number of ranges is
    // known. The stride is rounded down to whole 8-byte slots, so 71 passes with 8 slots, while 72
    // would give 9 and overrun the id tables.
    if (rangeCount != 2 || items[0]->count != items[1]->count || items[0]->count > 2 ||
        (items[1]->stride & ~7u) > 64) {
        return QX_ERROR_LENGTH;
    }
    DeviceState& state = *device.deviceState;
    const std::uint32_t slots = items[1]->stride / 8;
    std::uint32_t first = 0;
    std::uint32_t last = 0;
    chooseMixerChannels(state, slots, first, last);

    for (std::uint32_t n = 0; n < items[0]->count; ++n) {
        // The same pair is written for each output, as the channel choice depends only on the
        // demodulator features and the slot count.
        state.sigOutChannelLow = first;
        state.sigOutChannelHigh = last;
        // The references below point into this vector, which therefore has to live to the end of
        // the loop body.
        const std::vector<BuiltNodeRow> built = buildNodeRows(
            device, group, root, kSigOutRows, items.get(), rangeCount, static_cast<int>(n));

        const DeviceStateEPNodePtr& on = built[kOnRow].ep;
        on->updateData = SigOutOnUpdateData;
        on->readData = BoolReadData;
        on->writeNumber = SigOutOnWriteData;
        const DeviceStateEPNodePtr& add = built[kAddRow].ep;
        // The adder uses the plain Boolean handlers, as no module follows it; the on switch needs
        // its own to inform the modules.
        add->updateData = BoolUpdateData;
        add->readData = BoolReadData;
        add->writeNumber = BoolWriteData;
        const DeviceStateEPNodePtr& range = built[kRangeRow].ep;
        range->updateData = SigOutRangeUpdateData;
        range->readData = SigOutRangeReadData;
        range->writeNumber = SigOutRangeWriteData;
        const DeviceStateEPNodePtr& offset = built[kOffsetRow].ep;
        // The handler's signature has no place for a coding, so the lambda supplies it to the
        // shared function.
        offset->updateData = [](impl::DeviceCore& d, const DeviceStateEPNodePtr& e,
                                const std::uint8_t* data, std::uint32_t length) {
            return updateFraction(kOffsetCoding, d, e, data, length);
        };
        offset->readData = SigOutOffsetReadData;
        offset->writeNumber = [](impl::DeviceCore& d, const DeviceStateEPNodePtr& e,
                                 std::uint16_t a, std::uint16_t b, double v, std::int64_t i) {
            return writeFraction(kOffsetCoding, d, e, a, b, v, i);
        };
        // The list holds copies of the shared pointers, so the assignments still reach the nodes
        // themselves.
        for (const DeviceStateEPNodePtr& ep : {on, add, range, offset}) {
            ep->sendWrite = DeviceStateSendWrite;
            ep->sendRead = DeviceStateSendReadRequest;
        }
        confirmWritesToModules<kModuleSigOutOn>(on);
        confirmWritesToModules<kModuleSigOutRange>(range);
        confirmWritesToModules<kModuleSigOutOffset>(offset);
        // Code 2 is 1 V, the default given in the row. It also keeps the range checks for square
        // waves quiet until the instrument's own value has been read.
        storeWord(*range, 2);
        for (const DeviceStateEPNodePtr& ep : {on, add, range, offset}) {
            // Requested only after the handlers are set, because the answer comes in through
            // updateData.
            DeviceStateRequestRead(device, ep->epId);
        }

        std::array<std::int32_t, kMaxChannels> enableIds;
        std::array<std::int32_t, kMaxChannels> waveformIds;
        // -1 marks a channel without a node. With channels 6 and 7 the tables end up as six times
        // -1 followed by two ids.
        enableIds.fill(-1);
        waveformIds.fill(-1);
        const std::int32_t none = -1;
        // The enable nodes are built in a pass before the waveforms, whose links need the enables'
        // ids. The m < slots test also keeps m inside the id tables.
        for (std::uint32_t m = first; m <= last && m < slots; ++m) {
            const DeviceStateEPNodePtr enable =
                addChannel(device, group, built[kEnablesRow].node, kEnableRow, items, n, m);
            enable->updateData = SigOutEnableUpdateData;
            enable->sendWrite = SigOutEnableSendWrite;
            enable->composeWrite = SigOutEnableComposeWrite;
            enable->sendRead = DeviceStateSendReadRequest;
            enable->readData = SigOutEnableReadData;
            enable->writeNumber = SigOutEnableWriteData;
            confirmWritesToModules<kModuleSigOutEnable>(enable);
            DeviceStateRequestRead(device, enable->epId);
            enableIds[m] = enable->epId;
            // The waveform's id is not known yet, so the link starts as -1; until it is filled in,
            // the enable node sends no channel word.
            setAuxWords(device, enable, &none, 1);
        }
        for (std::uint32_t m = first; m <= last && m < slots; ++m) {
            const DeviceStateEPNodePtr amplitude =
                addChannel(device, group, built[kAmplitudesRow].node, kAmplitudeRow, items, n, m);
            amplitude->updateData = [](impl::DeviceCore& d, const DeviceStateEPNodePtr& e,
                                       const std::uint8_t* data, std::uint32_t length) {
                return updateFraction(kAmplitudeCoding, d, e, data, length);
            };
            amplitude->sendWrite = DeviceStateSendWrite;
            amplitude->sendRead = DeviceStateSendReadRequest;
            amplitude->readData = SigOutAmplitudeReadData;
            amplitude->writeNumber = [](impl::DeviceCore& d, const DeviceStateEPNodePtr& e,
                                        std::uint16_t a, std::uint16_t b, double v,
                                        std::int64_t i) {
                return writeFraction(kAmplitudeCoding, d, e, a, b, v, i);
            };
            // Starts at full scale, an amplitude of 1.0, until the read requested below brings the
            // instrument's word.
            storeWord(*amplitude, static_cast<std::uint32_t>(kSigOutAmplitudeFullScale));
            confirmWritesToModules<kModuleSigOutAmplitude>(amplitude);
            DeviceStateRequestRead(device, amplitude->epId);
        }
        for (std::uint32_t m = first; m <= last && m < slots; ++m) {
            const DeviceStateEPNodePtr waveform =
                addChannel(device, group, built[kWaveformsRow].node, kWaveformRow, items, n, m);
            // Only the client side is set here, and no read is requested: the waveform bit arrives
            // with the word read for the enable node.
            waveform->readData = SigOutWaveformReadData;
            waveform->writeNumber = SigOutWaveformWriteData;
            waveformIds[m] = waveform->epId;
            // The order is fixed by the handlers: they look up the enable node as link 0 and the
            // range node as link 1.
            const std::int32_t partners[2] = {enableIds[m], range->epId};
            setAuxWords(device, waveform, partners, 2);
            if (enableIds[m] >= 0) {
                const DeviceStateEPNodePtr enable =
                    DeviceStateEPNodesGet(state.epNodes, enableIds[m]);
                // Replaces the -1 set in the first pass. From here on the pair is linked both ways
                // and the channel word can be composed.
                setAuxWords(device, enable, &waveformIds[m], 1);
            }
        }
        if (!DeviceStateEPNodesGet(state.epNodes, range->epId)) {
            return QX_WARNING_NOT_HANDLED;
        }
        // The whole table is handed over, with its -1 entries, because resetSigOutWaveforms asks
        // for every index from 0 to 7 and the position is the channel number.
        setAuxWords(device, range, waveformIds.data(), kMaxChannels);
    }
    return QX_SUCCESS;
}

}  // namespace trlab
