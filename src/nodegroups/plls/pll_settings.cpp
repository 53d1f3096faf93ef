/*
 * Handles the PLL settings that need more than a plain encode and decode of one word. A write
 * works out the register word, stores it in the node's shadow, marks the node and echoes the value
 * set; an update checks the delivery, stores its word and then publishes it. The phase error and
 * the enable state also travel on to the modules attached to the node. The input selection depends
 * on instance counts in the device state, and its callbacks take their limit from one function, so
 * reads, writes and updates agree on the last index.
 */
#include "nodegroups/plls/pll_settings.h"

#include <algorithm>

#include "device/device_core.h"
#include "device/device_log.h"
#include "device/state/device_state.h"
#include "device/state/ep_value_replies.h"
#include "device/state/shadow_word.h"
#include "device/state/value_reply.h"
#include "modules/module_calls.h"
#include "modules/module_param_ids.h"
#include "nodegroups/demodulators/demod_encodings.h"
#include "nodegroups/oscillators/osc_freq_word.h"
#include "nodegroups/plls/pll_encodings.h"
#include "tree/value_record.h"

namespace trlab {
namespace {

void mark(impl::DeviceCore& device, const DeviceStateEPNodePtr& node) {
    DeviceStateEPNodeSetChanged(device.deviceState->epNodes, node);
}

// A shadow shorter than 8 bytes reads as 0, so the 64-bit load cannot run past its end.
std::uint64_t shadowWord64(const DeviceStateEPNode& node) {
    return node.bytes.size() >= 8 ? readLE<std::uint64_t>(node.bytes.data()) : 0;
}

// Word and echo are separate because they can differ: with no input to select, the register gets
// 0xFFFFFFFF while clients see -1. The result is that of the echo alone, so on a failure the word
// is already stored and marked.
QXResult_enum setInteger(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                         std::uint16_t tagA, std::uint16_t tagB, std::uint32_t word,
                         std::int64_t echo) {
    storeWord(*node, word);
    mark(device, node);
    return echoInteger(device, node, tagA, tagB, echo);
}

// The word widens as unsigned, so all ones is 4294967295 and the minimum with a limit of -1 gives
// -1. With limit 5, word 3 reads as 3 and word 9 as 5.
std::int64_t inputOfWord(std::uint32_t word, std::int64_t limit) {
    return std::min<std::int64_t>(word, limit);
}

}  // namespace

// --- FREQCENTER

QXResult_enum PLLFreqCenterWriteData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                     std::uint16_t tagA, std::uint16_t tagB, double value,
                                     std::int64_t integer) {
    // The version is the one createPLLsEPs recorded for the whole group. The node exists on other
    // versions too, so the echo shows clients the frequency in force instead of the number they
    // sent.
    const std::uint16_t version = device.deviceState->pllFeatureVersion;
    if (version != 2 && version != 3) {
        return echoDouble(device, node, tagA, tagB, FromOscFreqWord(shadowWord64(*node)));
    }
    return writeEncodedWord<FromOscFreqWord, pllFreqCenterWord>(device, node, tagA, tagB, value,
                                                                integer);
}

// --- ERROR

QXResult_enum PLLErrorReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                               std::uint16_t tagA, std::uint16_t tagB) {
    return answerDouble(device, node, tagA, tagB, pllErrorOfWord(shadowWord(*node)));
}

QXResult_enum PLLErrorUpdateData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                 const std::uint8_t* data, std::uint32_t length) {
    std::uint32_t delivered = 0;
    if (!deliveredWord(data, length, delivered)) {
        return QX_ERROR_LENGTH;
    }
    // Each delivery is a new sample of the controller's error, so an equal word is news too.
    const std::uint32_t word = delivered & 0x3FFFF;
    // The shadow keeps just the 18 error bits, which PLLErrorReadData decodes later. Word 0x4000
    // is 45 degrees, and 0x3C000, which is -16384 in two's complement, is -45.
    storeWord(*node, word);
    const double degrees = pllErrorOfWord(word);
    // No request lies behind a delivery, hence tag 0 and no requester. The echo's result is held
    // back so that the modules get the sample even when the echo fails.
    const QXResult_enum result = echoDouble(device, node, 0, kNoRequester, degrees);
    updatePllModuleEPs(node, kModulePllError, 0, degrees);
    return result;
}

// --- ADCSELECT

std::int64_t pllInputLimit(impl::DeviceCore& device) {
    const DeviceState& state = *device.deviceState;
    const std::uint32_t selectable = state.sigInCount + 2 * state.auxInCount + 2 * state.dioCount;
    // Widening before the subtraction makes an empty device give -1 instead of wrapping to
    // 4294967295. With 2, 1 and 1 instances the sum is 2 + 2 + 2 = 6 and the limit 5.
    return static_cast<std::int64_t>(selectable) - 1;
}

QXResult_enum PLLADCSelectReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                   std::uint16_t tagA, std::uint16_t tagB) {
    return answerInteger(device, node, tagA, tagB,
                         inputOfWord(shadowWord(*node), pllInputLimit(device)));
}

QXResult_enum PLLADCSelectUpdateData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                     const std::uint8_t* data, std::uint32_t length) {
    std::uint32_t word = 0;
    if (!deliveredWord(data, length, word)) {
        return QX_ERROR_LENGTH;
    }
    // The comparison uses the raw word, before any replacement. If the device repeats 9 while the
    // limit is 5, the shadow holds 5, so the word is corrected and sent again.
    if (word == shadowWord(*node)) {
        return QX_SUCCESS;
    }
    // A word that names no selectable input is replaced in the register as well, so that what
    // clients see is what the PLL uses.
    const std::uint32_t kept = pllInputKept(device, word);
    storeWord(*node, kept);
    // A word that was kept as delivered is already in the register, so it is not sent back.
    if (kept != word) {
        mark(device, node);
    }
    return echoInteger(device, node, 0, kNoRequester, inputOfWord(kept, pllInputLimit(device)));
}

std::uint32_t pllInputKept(impl::DeviceCore& device, std::uint32_t word) {
    const std::int64_t limit = pllInputLimit(device);
    // Without the test for a negative limit, each word would exceed -1 and turn into all ones.
    return limit >= 0 && word > limit ? static_cast<std::uint32_t>(limit) : word;
}

QXResult_enum PLLADCSelectWriteData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                    std::uint16_t tagA, std::uint16_t tagB, double /*value*/,
                                    std::int64_t integer) {
    const std::int64_t limit = pllInputLimit(device);
    // Raising to 0 must come before lowering to the limit: in the other order, a limit of -1 would
    // end as input 0, which does not exist.
    std::int64_t input = integer < 0 ? 0 : integer;
    if (input > limit) {
        input = limit;  // -1, all ones in the register, when there is no input at all
    }
    return setInteger(device, node, tagA, tagB, static_cast<std::uint32_t>(input), input);
}

// --- ADCTHRESHOLD

QXResult_enum PLLADCThresholdWriteData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                       std::uint16_t tagA, std::uint16_t tagB, double value,
                                       std::int64_t integer) {
    // The encoder expects a number that fits 13 signed bits, so the integer is clamped first: 5000
    // becomes 4095.
    return writeEncodedWord<pllThresholdOfWord, pllThresholdWord>(device, node, tagA, tagB, value,
                                                                  pllClampThreshold(integer));
}

// --- ENABLE

QXResult_enum PLLEnableUpdateData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                  const std::uint8_t* data, std::uint32_t length) {
    const ShadowWordDelivery delivery = storeDeliveredWord(*node, data, length);
    if (!delivery.stored) {
        return delivery.result;
    }
    const std::uint32_t word = delivery.word;
    const QXResult_enum result = echoInteger(device, node, 0, kNoRequester, word != 0 ? 1 : 0);
    updatePllModuleEPs(node, kModulePllEnable, word, word);
    return result;
}

QXResult_enum PLLEnableWriteData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                 std::uint16_t tagA, std::uint16_t tagB, double /*value*/,
                                 std::int64_t integer) {
    const std::uint32_t word = integer != 0 ? 1 : 0;
    // This must be read before setInteger overwrites the shadow. The register is sent on each
    // write, but the modules hear of it only when the word differs.
    const bool changed = word != shadowWord(*node);
    const QXResult_enum result = setInteger(device, node, tagA, tagB, word, word);
    if (changed) {
        updatePllModuleEPs(node, kModulePllEnable, word, word);
    }
    return result;
}

// --- RATE

QXResult_enum PLLRateReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                              std::uint16_t tagA, std::uint16_t tagB) {
    // The rate has no register and no shadow, so the constant is the answer.
    return answerDouble(device, node, tagA, tagB, kPllRate);
}

QXResult_enum PLLRateWriteData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                               std::uint16_t tagA, std::uint16_t tagB, double /*value*/,
                               std::int64_t /*integer*/) {
    return answerDouble(device, node, tagA, tagB, kPllRate);
}

void updatePllModuleEPs(const DeviceStateEPNodePtr& node, int kind, std::uint64_t flag,
                        double value) {
    // A node outside any instance has no PLL index to pass on, and a negative one would become a
    // huge unsigned number in the cast below.
    if (node->instance < 0) {
        return;
    }
    const auto pll = static_cast<std::uint64_t>(node->instance);
    switch (kind) {
        case kModulePllError:
            setModulesDouble(node->modules, kind, 0, pll, value);
            return;
        case kModulePllEnable:
            setModulesBool(node->modules, kind, 0, pll, flag != 0);
            return;
        default:
            for (std::size_t i = 0; i < node->modules.size(); ++i) {
                deviceLog(logging::warning, "updatePllModuleEPs: No node kind recognized");
            }
    }
}

}  // namespace trlab
