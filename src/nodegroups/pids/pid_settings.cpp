/*
 * Serves client reads and writes and device deliveries for a PID's input, output, enable, rate and
 * tip-protection nodes, several of which share one 32-bit register word. The control word lives in
 * the INPUT node's shadow: controlWord finds it through the sibling table, a write replaces one
 * field, and setControlRegister stores the word and marks INPUT as changed. writeType and
 * setChannel handle both sides through a ControlSide. Device deliveries are compared with the
 * previous word so that only differing fields are announced. Tip protection shares a second word
 * in the same way, and the rate is kept once in the device state.
 */
#include "nodegroups/pids/pid_settings.h"

#include <algorithm>

#include "device/device_core.h"
#include "device/device_log.h"
#include "device/state/device_state.h"
#include "device/state/ep_value_replies.h"
#include "device/state/shadow_word.h"
#include "device/state/value_reply.h"
#include "nodegroups/aux_links.h"
#include "nodegroups/pids/pid_encodings.h"
#include "tree/value_record.h"

namespace trlab {
namespace {

// ---- control word ---------------------------------------------------------------------

// The control word, held by INPUT (entry 0 of the sibling table); 0 without it.
std::uint32_t controlWord(impl::DeviceCore& device, const DeviceStateEPNode& node) {
    const DeviceStateEPNodePtr owner = auxLinkNode(device, node, kPidSiblingInput);
    return owner ? shadowWord(*owner) : 0;
}

// Replaces the whole word, so a caller must start from controlWord and change only its own field,
// or it wipes the settings of the sibling nodes. Without an INPUT node nothing is stored or sent.
void setControlRegister(impl::DeviceCore& device, const DeviceStateEPNode& node,
                        std::uint32_t word) {
    const DeviceStateEPNodePtr owner = auxLinkNode(device, node, kPidSiblingInput);
    if (!owner) {
        return;
    }
    storeWord(*owner, word);
    if (logging::isEnabled(logging::debug)) {
        deviceLog(logging::debug) << "setControlRegister=0x" << logging::hexDigits(word, 8);
    }
    // The owner is marked, not the node the client wrote to, because the owner's shadow holds the
    // word to be sent.
    DeviceStateEPNodeSetChanged(device.deviceState->epNodes, owner);
}

// One side of the control word, input or output: its type and channel fields, the bounds its
// types offer, and the texts of its debug lines.
struct ControlSide {
    // Lowest bit of the 4-bit type field, as pidWithField expects it; the type and channel readers
    // below must look at the same bits.
    unsigned typeShift;
    unsigned channelShift;
    // Highest type a client can set; larger numbers are clamped to it before they reach the 4-bit
    // field.
    std::uint32_t maxType;
    std::uint32_t (*type)(std::uint32_t word);
    std::uint32_t (*channel)(std::uint32_t word);
    // Takes the type as the reader returns it and gives the channels this device has for it.
    PidChannelBounds (*bounds)(const DeviceState& state, std::uint32_t type);
    // Sibling entry of the node on which a channel moved by a type change is announced.
    PidSibling channelSibling;
    // A type write stores and sends the word also when the type is already set.
    bool sendUnchangedType;
    const char* typeText;
    const char* rangeText;
    const char* channelText;
    const char* movedText;
    const char* newText;
};

// The values follow the member order of ControlSide. In word 0x80001234 the input side reads type
// 4 and channel 3, the output side type 2 and channel 1, and bit 31 is the enable.
constexpr ControlSide kInputSide{0,
                                 4,
                                 kPidMaxInputType,
                                 pidInputType,
                                 pidInputChannel,
                                 pidInputChannelBounds,
                                 kPidSiblingInputChannel,
                                 true,
                                 ", selectedInput=",
                                 ", inputChannelRange= 0 - ",
                                 "setting inputchannel=",
                                 "oldInputChannel=",
                                 ", newInputChannel="};
constexpr ControlSide kOutputSide{8,
                                  12,
                                  kPidMaxOutputType,
                                  pidOutputType,
                                  pidOutputChannel,
                                  pidOutputChannelBounds,
                                  kPidSiblingOutputChannel,
                                  false,
                                  ", selectedOutput=",
                                  ", range= 0 - ",
                                  "setting outputchannel=",
                                  "oldOutputChannel=",
                                  ", newOutputChannel="};

// Sets the side's channel, clamped into the bounds of its type; returns the channel set.
std::uint32_t setChannel(impl::DeviceCore& device, const DeviceStateEPNode& node,
                         const ControlSide& side, std::int64_t channel) {
    // Read afresh on each call, so a type that writeType has just stored already decides the
    // bounds.
    const std::uint32_t word = controlWord(device, node);
    // The reader caps the type, so a raw input type of 12 is given the bounds of type 10.
    const std::uint32_t type = side.type(word);
    const PidChannelBounds bounds = side.bounds(*device.deviceState, type);
    const std::uint32_t clamped = pidClampChannel(channel, bounds);
    if (logging::isEnabled(logging::debug)) {
        deviceLog(logging::debug) << __PRETTY_FUNCTION__ << side.typeText << type << side.rangeText
                                  << bounds.high;
        deviceLog(logging::debug) << side.channelText << clamped;
    }
    const std::uint32_t next = pidWithField(word, side.channelShift, clamped);
    // A channel that is already set causes no transfer to the device; the caller still echoes it.
    if (next != word) {
        setControlRegister(device, node, next);
    }
    // Taken from the new word, so the caller echoes the clamped channel and not the number the
    // client sent.
    return side.channel(next);
}

// A client's type: stored, its channel clamped into the new type's bounds, the type echoed,
// and a moved channel announced on the channel's node.
QXResult_enum writeType(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                        const ControlSide& side, std::uint16_t tagA, std::uint16_t tagB,
                        std::int64_t integer) {
    const std::uint32_t word = controlWord(device, *node);
    // Must be taken before the type is stored: it is both the channel to carry over and the
    // reference for telling whether it moved.
    const std::uint32_t oldChannel = side.channel(word);
    // Clamped while still 64 bits wide, since narrowing first would turn 2^32 + 1 into type 1. For
    // the input side -5 becomes 0 and 99 becomes 10.
    const auto type =
        static_cast<std::uint32_t>(std::clamp<std::int64_t>(integer, 0, side.maxType));
    const std::uint32_t next = pidWithField(word, side.typeShift, type);
    if (side.sendUnchangedType || next != word) {
        setControlRegister(device, *node, next);
    }
    // Needs the new type in the shadow already. Going from input type 0, channel 7 to type 10 on a
    // device with two oscillators takes the low byte from 0x70 to 0x7A, and then to 0x1A as
    // channel 7 is clamped to 1.
    const std::uint32_t newChannel = setChannel(device, *node, side, oldChannel);
    const QXResult_enum echoed = echoInteger(device, node, tagA, tagB, type);
    // If the echo fails, a moved channel is not announced in this call, though the register
    // already holds the new type and channel.
    if (echoed != QX_SUCCESS) {
        return echoed;
    }
    if (logging::isEnabled(logging::debug)) {
        deviceLog(logging::debug) << side.movedText << oldChannel << side.newText << newChannel;
    }
    // The client wrote only the type, so the channel's own node has to tell its subscribers about
    // the side effect; a channel that stayed in bounds causes no message.
    if (newChannel != oldChannel) {
        return announceInteger(device, auxLinkEPId(*node, side.channelSibling), newChannel);
    }
    return QX_SUCCESS;
}

// ---- tip protection -------------------------------------------------------------------

std::int64_t fromTipProtectPLL(std::uint32_t word) {
    // The logged number still includes the enable bit, the returned one does not: 0x98000000 logs
    // 19 and returns 3.
    if (logging::isEnabled(logging::debug)) {
        deviceLog(logging::debug) << __PRETTY_FUNCTION__ << ", value=" << (word >> 27);
    }
    return pidTipProtectPll(word);
}

// The tip-protection control word, held by TIPPROTECT/ENABLE (first entry of the pair).
DeviceStateEPNodePtr tipProtectOwner(impl::DeviceCore& device, const DeviceStateEPNode& node) {
    return auxLinkNode(device, node, 0);
}

}  // namespace

// ---- control word ---------------------------------------------------------------------

QXResult_enum PIDInputReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                               std::uint16_t tagA, std::uint16_t tagB) {
    return answerInteger(device, node, tagA, tagB, pidInputType(controlWord(device, *node)));
}

QXResult_enum PIDInputWriteData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                std::uint16_t tagA, std::uint16_t tagB, double /*value*/,
                                std::int64_t integer) {
    // The input side resends the word even when the type is unchanged, as its sendUnchangedType is
    // true.
    return writeType(device, node, kInputSide, tagA, tagB, integer);
}

// Has to run on the INPUT node, since the delivered word goes into this node's own shadow and
// controlWord looks for it there. One delivery can change several settings, so the five fields are
// compared one by one.
QXResult_enum PIDInputUpdateData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                 const std::uint8_t* data, std::uint32_t length) {
    // A word from the device is taken as it is, channels outside the bounds included.
    const ShadowWordDelivery delivery = storeDeliveredWord(*node, data, length);
    if (!delivery.stored) {
        return delivery.result;
    }
    const std::uint32_t word = delivery.word;
    const std::uint32_t old = delivery.previous;
    struct Field {
        std::uint32_t (*read)(std::uint32_t);
        PidSibling sibling;
    };
    // The order is the order of the announcements: a type goes out before its channel, so a
    // subscriber can judge the channel by the type it belongs to.
    constexpr Field kFields[] = {
        {pidInputType, kPidSiblingInput},     {pidInputChannel, kPidSiblingInputChannel},
        {pidOutputType, kPidSiblingOutput},   {pidOutputChannel, kPidSiblingOutputChannel},
        {pidEnabled, kPidSiblingEnable},
    };
    for (const Field& field : kFields) {
        // Compares the values as clients see them. A raw input type that goes from 10 to 12 reads
        // as 10 both times and is not announced.
        if (field.read(word) != field.read(old)) {
            const QXResult_enum result =
                announceInteger(device, auxLinkEPId(*node, field.sibling), field.read(word));
            if (result != QX_SUCCESS) {
                return result;
            }
        }
    }
    return QX_SUCCESS;
}

QXResult_enum PIDInputChannelReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                      std::uint16_t tagA, std::uint16_t tagB) {
    return answerInteger(device, node, tagA, tagB, pidInputChannel(controlWord(device, *node)));
}

QXResult_enum PIDInputChannelWriteData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                       std::uint16_t tagA, std::uint16_t tagB, double /*value*/,
                                       std::int64_t integer) {
    // The clamping uses the input type now in the control word, so the same number can be echoed
    // differently after a type change.
    return echoInteger(device, node, tagA, tagB, setChannel(device, *node, kInputSide, integer));
}

QXResult_enum PIDOutputReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                std::uint16_t tagA, std::uint16_t tagB) {
    return answerInteger(device, node, tagA, tagB, pidOutputType(controlWord(device, *node)));
}

QXResult_enum PIDOutputWriteData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                 std::uint16_t tagA, std::uint16_t tagB, double /*value*/,
                                 std::int64_t integer) {
    // Unlike the input side, writing an output type that is already set sends nothing by itself;
    // only a changed type or a channel that has to move does.
    return writeType(device, node, kOutputSide, tagA, tagB, integer);
}

QXResult_enum PIDOutputChannelReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                       std::uint16_t tagA, std::uint16_t tagB) {
    return answerInteger(device, node, tagA, tagB, pidOutputChannel(controlWord(device, *node)));
}

QXResult_enum PIDOutputChannelWriteData(impl::DeviceCore& device,
                                        const DeviceStateEPNodePtr& node, std::uint16_t tagA,
                                        std::uint16_t tagB, double /*value*/,
                                        std::int64_t integer) {
    return echoInteger(device, node, tagA, tagB, setChannel(device, *node, kOutputSide, integer));
}

QXResult_enum PIDEnableReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                std::uint16_t tagA, std::uint16_t tagB) {
    return answerInteger(device, node, tagA, tagB, pidEnabled(controlWord(device, *node)));
}

QXResult_enum PIDEnableWriteData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                 std::uint16_t tagA, std::uint16_t tagB, double /*value*/,
                                 std::int64_t integer) {
    const std::uint32_t word = controlWord(device, *node);
    // Any nonzero integer, negative ones included, enables. Only bit 31 changes: 0x00001234
    // becomes 0x80001234 and the types and channels stay.
    const std::uint32_t next = integer != 0 ? word | kPidEnableBit : word & ~kPidEnableBit;
    if (next != word) {
        setControlRegister(device, *node, next);
    }
    // Echoes 0 or 1, so a client that wrote 5 sees 1.
    return echoInteger(device, node, tagA, tagB, integer != 0 ? 1 : 0);
}

// ---- rate -----------------------------------------------------------------------------

QXResult_enum PIDRateReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                              std::uint16_t tagA, std::uint16_t tagB) {
    // Answered from the device state, not from the node's shadow, because the PIDs share one rate
    // and a delivery reaches only one node's shadow.
    return ReturnParamValueDouble(device.outputFifo, tagA, tagB, epIdOf(node),
                                  QX_REPLY_TO_REQUESTER, device.deviceState->pidRate);
}

// One delivered word sets the rate for the whole device, so the new value is published on the rate
// endpoint of each PID listed in pidRateEPIds.
QXResult_enum PIDRateUpdateData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                const std::uint8_t* data, std::uint32_t length) {
    const ShadowWordDelivery delivery = storeDeliveredWord(*node, data, length);
    if (!delivery.stored) {
        return delivery.result;
    }
    const std::uint32_t word = delivery.word;
    DeviceState& state = *device.deviceState;
    // Updated before the loop, so reads give the new rate even if a publication below fails.
    state.pidRate = pidRateOfWord(word);
    for (int epId : state.pidRateEPIds) {
        // Skips entries that are negative or whose endpoint is not in the device state, and goes
        // on with the remaining ones.
        if (epId < 0 || !DeviceStateEPNodesGet(state.epNodes, epId)) {
            continue;
        }
        const QXResult_enum result = ReturnParamValueDouble(device.outputFifo, 0, kNoRequester,
                                                            static_cast<std::uint32_t>(epId),
                                                            QX_REPLY_TO_SUBSCRIBERS, state.pidRate);
        if (result != QX_SUCCESS) {
            return result;
        }
    }
    return QX_SUCCESS;
}

// ---- tip protection -------------------------------------------------------------------

QXResult_enum PIDTipProtectActiveReadData(impl::DeviceCore& device,
                                          const DeviceStateEPNodePtr& node, std::uint16_t tagA,
                                          std::uint16_t tagB) {
    if (logging::isEnabled(logging::debug)) {
        deviceLog(logging::debug) << __PRETTY_FUNCTION__ << ", instance=" << node->instance;
    }
    // Entry 0 of the link table names the node whose shadow holds the status word, one bit per
    // PID, so the other PIDs read their state through it.
    const DeviceStateEPNodePtr owner = auxLinkNode(device, *node, 0);
    const std::uint32_t status = owner ? shadowWord(*owner) : 0;
    // The remainder keeps the shift below 32, beyond which it would be undefined. With status 0x5,
    // instance 2 reads 1 and instance 1 reads 0.
    const auto bit = static_cast<std::uint32_t>(node->instance) % 32;
    return answerInteger(device, node, tagA, tagB, (status >> bit) & 1u);
}

QXResult_enum PIDTipProtectActiveUpdateData(impl::DeviceCore& device,
                                            const DeviceStateEPNodePtr& node,
                                            const std::uint8_t* data, std::uint32_t length) {
    std::uint32_t word = 0;
    // Only decodes the word. The shadow must keep the old status until the loop has compared the
    // two.
    if (!deliveredWord(data, length, word)) {
        return QX_ERROR_LENGTH;
    }
    const DeviceStateEPNodePtr owner = auxLinkNode(device, *node, 0);
    const std::uint32_t old = owner ? shadowWord(*owner) : 0;
    // Table entry i belongs to status bit i; the table may not grow past 32 entries, or the shifts
    // leave the word.
    for (std::uint32_t i = 0; i < kPidActiveTableSize; ++i) {
        const int epId = auxLinkEPId(*node, i);
        // The exclusive or leaves the bits that changed: old 0101 and new 0110 give 0011, so PID 0
        // is announced as 0 and PID 1 as 1.
        if (epId < 0 || ((word ^ old) >> i & 1u) == 0) {
            continue;
        }
        // Stored only once every PID is told, so a full FIFO repeats the news next time.
        const QXResult_enum result = announceInteger(device, epId, (word >> i) & 1u);
        // Leaving here keeps the old status, so the same word delivered again also repeats the
        // PIDs that were already told.
        if (result != QX_SUCCESS) {
            return result;
        }
    }
    storeWord(*node, word);
    return QX_SUCCESS;
}

QXResult_enum PIDTipProtectEnableReadData(impl::DeviceCore& device,
                                          const DeviceStateEPNodePtr& node, std::uint16_t tagA,
                                          std::uint16_t tagB) {
    const DeviceStateEPNodePtr owner = tipProtectOwner(device, *node);
    // Without the holding node the answer is 0, the same as disabled.
    return answerInteger(device, node, tagA, tagB, owner ? pidEnabled(shadowWord(*owner)) : 0);
}

QXResult_enum PIDTipProtectEnableWriteData(impl::DeviceCore& device,
                                           const DeviceStateEPNodePtr& node, std::uint16_t tagA,
                                           std::uint16_t tagB, double /*value*/,
                                           std::int64_t integer) {
    const DeviceStateEPNodePtr owner = tipProtectOwner(device, *node);
    // With no holding node there is no register to change, so the write returns without an echo.
    if (!owner) {
        return QX_WARNING_NOT_HANDLED;
    }
    DeviceState& state = *device.deviceState;
    // The PLL index is encoded afresh, so one beyond the PLLs there are is pulled down here.
    const std::uint32_t pll =
        pidTipProtectPllBits(state, fromTipProtectPLL(shadowWord(*owner)));
    // Built from the index and the enable bit alone, so bits 0 to 26 are written as 0. Disabling
    // keeps the index. With two PLLs, enabling over an old index of 3 gives 0x88000000, which is
    // index 1.
    const std::uint32_t word = pll | (integer != 0 ? kPidEnableBit : 0u);
    storeWord(*owner, word);
    // Marked without a comparison, so writing the same state again sends the word again.
    DeviceStateEPNodeSetChanged(state.epNodes, owner);
    return echoInteger(device, node, tagA, tagB, pidEnabled(word));
}

QXResult_enum PIDTipProtectEnableUpdateData(impl::DeviceCore& device,
                                            const DeviceStateEPNodePtr& node,
                                            const std::uint8_t* data, std::uint32_t length) {
    std::uint32_t word = 0;
    if (!deliveredWord(data, length, word)) {
        return QX_ERROR_LENGTH;
    }
    const DeviceStateEPNodePtr owner = tipProtectOwner(device, *node);
    // Falls back to the receiving node when the link has no owner, so the word is still kept and
    // compared next time.
    const DeviceStateEPNodePtr& holder = owner ? owner : node;
    // The old word has to be read before storeWord below overwrites it, since both comparisons
    // depend on it.
    const std::uint32_t old = shadowWord(*holder);
    const std::int64_t oldPll = fromTipProtectPLL(old);
    const std::int64_t newPll = fromTipProtectPLL(word);
    if (logging::isEnabled(logging::debug)) {
        deviceLog(logging::debug) << "oldEnable=" << pidEnabled(old)
                                  << ", newEnable=" << pidEnabled(word);
        deviceLog(logging::debug) << "oldPLL=" << oldPll << ", newPLL=" << newPll;
    }
    storeWord(*holder, word);
    // Entry 0 of the link pair is the ENABLE node and entry 1 the PLL node; each is told only
    // about its own field.
    if (pidEnabled(word) != pidEnabled(old)) {
        const QXResult_enum result =
            announceInteger(device, auxLinkEPId(*node, 0), pidEnabled(word));
        if (result != QX_SUCCESS) {
            return result;
        }
    }
    // Compared apart from the enable, so a delivery that changes both fields announces both, the
    // enable first.
    if (newPll != oldPll) {
        return announceInteger(device, auxLinkEPId(*node, 1), newPll);
    }
    return QX_SUCCESS;
}

QXResult_enum PIDTipProtectPLLReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                       std::uint16_t tagA, std::uint16_t tagB) {
    const DeviceStateEPNodePtr owner = tipProtectOwner(device, *node);
    return answerInteger(device, node, tagA, tagB,
                         owner ? fromTipProtectPLL(shadowWord(*owner)) : 0);
}

QXResult_enum PIDTipProtectPLLWriteData(impl::DeviceCore& device,
                                        const DeviceStateEPNodePtr& node, std::uint16_t tagA,
                                        std::uint16_t tagB, double /*value*/,
                                        std::int64_t integer) {
    const DeviceStateEPNodePtr owner = tipProtectOwner(device, *node);
    if (!owner) {
        return QX_WARNING_NOT_HANDLED;
    }
    DeviceState& state = *device.deviceState;
    // The mirror of the enable write: the index is replaced and bit 31 kept. Index 5 with two PLLs
    // on an enabled word gives 0x88000000.
    const std::uint32_t word =
        pidTipProtectPllBits(state, integer) | (shadowWord(*owner) & kPidEnableBit);
    storeWord(*owner, word);
    DeviceStateEPNodeSetChanged(state.epNodes, owner);
    // Read back from the word, so the client sees the clamped index, 1 in that example.
    return echoInteger(device, node, tagA, tagB, fromTipProtectPLL(word));
}

}  // namespace trlab
