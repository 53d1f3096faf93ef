/*
 * Decodes and rebuilds a modulator's mode register, which is held in the shadow of the coefficient
 * endpoint. Reads decode that shadow on the spot, so the three views always describe the same
 * block. A client write puts its mode or sideband beside the current other one, picks a table row
 * for the pair and builds a whole new register from that row; a settings change does the same with
 * values asked of the handler. A delivery from the device replaces the shadow directly. These
 * paths compare the block before and after, record the new row in the device state and notify the
 * views that differ.
 */
#include "nodegroups/modulation/mods_raw_nodes.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <exception>
#include <span>

#include "device/state/device_state.h"
#include "device/state/ep_value_replies.h"
#include "device/state/shadow_word.h"
#include "device/state/value_reply.h"
#include "modules/handlers/mod_mode_encoding.h"
#include "modules/module_calls.h"
#include "modules/module_list.h"
#include "modules/module_param_ids.h"
#include "nodegroups/aux_links.h"
#include "nodegroups/modulation/mods_siblings.h"
#include "tree/value_record.h"

namespace trlab {
namespace {

// The array starts as zeros and the copy takes the smaller of the two sizes, so a short shadow
// decodes as if padded with zeros and a long one is cut.
ModsModeBlock blockOf(const DeviceStateEPNode& fmCoeff) {
    std::array<std::uint8_t, kModsModeBlockSize> bytes{};
    std::memcpy(bytes.data(), fmCoeff.bytes.data(), std::min(fmCoeff.bytes.size(), bytes.size()));
    return decodeModsModeBlock(bytes);
}

// View and row are taken from one block, so the row recorded in the device state matches the
// values reported to clients.
struct DecodedBlock {
    ModsRawView view;
    std::size_t row;
};

DecodedBlock decode(const ModsModeBlock& block) {
    return {modsRawViewOfBlock(block), modsModeRowOfBlock(block)};
}

// NaN compares unequal even to itself; without the two checks a coefficient that stays NaN would
// be notified on every delivery. A step into or out of NaN counts as no difference as well.
bool differs(double a, double b) {
    return a != b && !std::isnan(a) && !std::isnan(b);
}

// modsCollectDemodSample reads this row to decide whether and how a modulator's samples are
// combined, so it has to be stored whenever the register changes. The slot is the coefficient
// endpoint's instance.
void storeRow(impl::DeviceCore& device, const DeviceStateEPNode& fmCoeff, std::size_t row) {
    storeModModeRow(std::span<int, kModModeRowSlots>(device.deviceState->modModeRow),
                    fmCoeff.instanceIndex(), row);
}

// Puts a register built here into the shadow and marks it for sending.
void replaceBlock(impl::DeviceCore& device, const DeviceStateEPNodePtr& fmCoeff,
                  const ModsModeBlock& block) {
    const auto bytes = encodeModsModeBlock(block);
    // Keeps the copy inside the shadow; one that is too small keeps its old bytes.
    if (fmCoeff->bytes.size() >= bytes.size()) {
        std::memcpy(fmCoeff->bytes.data(), bytes.data(), bytes.size());
    }
    DeviceStateEPNodeSetChanged(device.deviceState->epNodes, fmCoeff);
}

// Reports a value nobody asked for, hence tag 0 and no requester. A missing endpoint counts as
// success, so callers can pass the result of a link lookup unchecked and carry on with the next
// view.
QXResult_enum notifyInteger(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                            std::int64_t value) {
    if (!node) {
        return QX_SUCCESS;
    }
    return ReturnParamValueInteger(device.outputFifo, 0, kNoRequester, epIdOf(node),
                                   QX_REPLY_TO_SUBSCRIBERS, value);
}

QXResult_enum notifyDouble(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                           double value) {
    if (!node) {
        return QX_SUCCESS;
    }
    return ReturnParamValueDouble(device.outputFifo, 0, kNoRequester, epIdOf(node),
                                  QX_REPLY_TO_SUBSCRIBERS, value);
}

enum class RawView { kMode, kSideband, kFmCoeff };

// The asked node serves only to find the coefficient endpoint and to address the answer; the value
// comes from the register there. Mode and sideband leave the switch as integers, the coefficient
// is answered after it as a double.
QXResult_enum readRaw(RawView view, impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                      std::uint16_t tagA, std::uint16_t tagB) {
    const DeviceStateEPNodePtr fmCoeff = findRawFMCoeffNode(device, *node);
    if (!fmCoeff) {
        return QX_WARNING_NOT_HANDLED;
    }
    const ModsRawView raw = modsRawViewOfBlock(blockOf(*fmCoeff));
    switch (view) {
        case RawView::kMode:
            return answerInteger(device, node, tagA, tagB, raw.rawMode);
        case RawView::kSideband:
            return answerInteger(device, node, tagA, tagB, raw.rawSideband);
        case RawView::kFmCoeff:
            break;
    }
    return answerDouble(device, node, tagA, tagB, raw.fmCoeff);
}

// The register and the row are replaced first, then the handler is told, and the client is
// answered last. A return between these steps leaves the new register in place and sends no echo.
QXResult_enum writeRaw(RawView view, impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                       std::uint16_t tagA, std::uint16_t tagB, std::int64_t integer) {
    const DeviceStateEPNodePtr fmCoeff = findRawFMCoeffNode(device, *node);
    if (!fmCoeff) {
        return QX_WARNING_NOT_HANDLED;
    }
    // Taken before the shadow is overwritten: it supplies the half the client did not write, and
    // later shows which views changed.
    const ModsRawView before = modsRawViewOfBlock(blockOf(*fmCoeff));
    std::int64_t mode = before.rawMode;
    std::int64_t sideband = before.rawSideband;
    // The value is taken as the signed 32-bit number a client means by it.
    const std::int64_t asked = static_cast<std::int32_t>(integer);
    if (view == RawView::kMode) {
        // The 32-bit cast matters here: 4294967295 arrives as -1 and stays -1, where the uncast
        // number would be clamped to 2. A 7 becomes 2.
        mode = std::clamp<std::int64_t>(asked, -1, 2);
    } else if (view == RawView::kSideband) {
        // A -1 becomes 0 and a 12 becomes 8. A coefficient write takes neither branch, so its
        // register is rebuilt from the current mode and sideband.
        sideband = std::clamp<std::int64_t>(asked, 0, 8);
    }
    const std::size_t row = modsModeRowChoice(mode, sideband);
    const ModsModeBlock block = modsModeBlockOfRow(row);
    // The new block is decoded again instead of reusing mode and sideband, because the chosen row
    // may not express exactly what was asked. The handler, the echo and the notifications use the
    // decoded values.
    const DecodedBlock after = decode(block);
    storeRow(device, *fmCoeff, after.row);
    replaceBlock(device, fmCoeff, block);

    ServerModuleBase* handler = nullptr;
    try {
        handler = &getSingleModule(node->modules);
    } catch (...) {
        logModuleFailure(nullptr, "setParamInt64", kModuleModRawMode, std::current_exception());
        return QX_WARNING_NOT_HANDLED;
    }
    const std::uint64_t n = handler->instanceIndex();
    const QXResult_enum told =
        callModule(*handler, "setParamInt64", kModuleModRawMode, [&](ServerModuleBase& m) {
            // The handler gets the three values together, since a write to one view can change the
            // others.
            m.setParamInt64(kModuleModRawMode, n, 0, after.view.rawMode);
            m.setParamInt64(kModuleModRawSideband, n, 0, after.view.rawSideband);
            m.setParamDouble(kModuleModFmCoeff, n, 0, after.view.fmCoeff);
        });
    if (told != QX_SUCCESS) {
        return told;
    }

    // Starting from a raw endpoint, siblings are found through the kModsRawSlot links;
    // recomputeModsRawNodes starts from a settings endpoint and uses the kModsSlot links.
    const DeviceStateEPNodePtr modeNode = auxLinkNode(device, *node, kModsRawSlotMode);
    const DeviceStateEPNodePtr sidebandNode = auxLinkNode(device, *node, kModsRawSlotSideband);
    const bool modeChanged = after.view.rawMode != before.rawMode;
    const bool sidebandChanged = after.view.rawSideband != before.rawSideband;
    const bool coeffChanged = differs(after.view.fmCoeff, before.fmCoeff);
    QXResult_enum result = QX_SUCCESS;
    // The written view is echoed with the request's tags even if its value stayed the same, while
    // the other views are notified only on a change. The first reply that fails ends the chain and
    // gives the return value.
    switch (view) {
        case RawView::kMode:
            result = echoInteger(device, node, tagA, tagB, after.view.rawMode);
            if (result == QX_SUCCESS && sidebandChanged) {
                result = notifyInteger(device, sidebandNode, after.view.rawSideband);
            }
            break;
        case RawView::kSideband:
            result = echoInteger(device, node, tagA, tagB, after.view.rawSideband);
            if (result == QX_SUCCESS && modeChanged) {
                result = notifyInteger(device, modeNode, after.view.rawMode);
            }
            break;
        case RawView::kFmCoeff:
            result = echoDouble(device, node, tagA, tagB, after.view.fmCoeff);
            if (result == QX_SUCCESS && modeChanged) {
                result = notifyInteger(device, modeNode, after.view.rawMode);
            }
            if (result == QX_SUCCESS && sidebandChanged) {
                result = notifyInteger(device, sidebandNode, after.view.rawSideband);
            }
            // Leaves here because the coefficient has just been echoed; going on to the check
            // below could send it a second time.
            return result;
    }
    if (result == QX_SUCCESS && coeffChanged) {
        result = notifyDouble(device, fmCoeff, after.view.fmCoeff);
    }
    return result;
}

}  // namespace

QXResult_enum ModsRawModeReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                  std::uint16_t tagA, std::uint16_t tagB) {
    return readRaw(RawView::kMode, device, node, tagA, tagB);
}

QXResult_enum ModsRawSidebandReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                      std::uint16_t tagA, std::uint16_t tagB) {
    return readRaw(RawView::kSideband, device, node, tagA, tagB);
}

QXResult_enum ModsRawFMCoeffReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                     std::uint16_t tagA, std::uint16_t tagB) {
    return readRaw(RawView::kFmCoeff, device, node, tagA, tagB);
}

QXResult_enum ModsRawModeWriteData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                   std::uint16_t tagA, std::uint16_t tagB, double /*value*/,
                                   std::int64_t integer) {
    return writeRaw(RawView::kMode, device, node, tagA, tagB, integer);
}

QXResult_enum ModsRawSidebandWriteData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                       std::uint16_t tagA, std::uint16_t tagB, double /*value*/,
                                       std::int64_t integer) {
    return writeRaw(RawView::kSideband, device, node, tagA, tagB, integer);
}

QXResult_enum ModsRawFMCoeffWriteData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                      std::uint16_t tagA, std::uint16_t tagB, double /*value*/,
                                      std::int64_t integer) {
    // No mode row keeps a coefficient: the client's value does not reach the register.
    return writeRaw(RawView::kFmCoeff, device, node, tagA, tagB, integer);
}

// Unlike a client write, a delivery neither marks the endpoint for sending nor tells the handler:
// the bytes come from the device, and marking them would send them back to it.
QXResult_enum ModsRawFMCoeffUpdateData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                       const std::uint8_t* data, std::uint32_t length) {
    const DeviceStateEPNodePtr fmCoeff = findRawFMCoeffNode(device, *node);
    if (!fmCoeff) {
        return QX_WARNING_NOT_HANDLED;
    }
    // A longer delivery is accepted and its extra bytes are ignored; a shorter one is refused with
    // shadow and row unchanged.
    if (data == nullptr || length < kModsModeBlockSize ||
        fmCoeff->bytes.size() < kModsModeBlockSize) {
        return QX_ERROR_LENGTH;
    }
    // Has to be decoded before the copy, which overwrites the shadow it is read from.
    const DecodedBlock before = decode(blockOf(*fmCoeff));
    std::memcpy(fmCoeff->bytes.data(), data, kModsModeBlockSize);
    const DecodedBlock after = decode(blockOf(*fmCoeff));
    storeRow(device, *fmCoeff, after.row);
    QXResult_enum result = QX_SUCCESS;
    if (after.view.rawMode != before.view.rawMode) {
        result = notifyInteger(device, auxLinkNode(device, *fmCoeff, kModsRawSlotMode),
                               after.view.rawMode);
    }
    if (result == QX_SUCCESS && after.view.rawSideband != before.view.rawSideband) {
        result = notifyInteger(device, auxLinkNode(device, *fmCoeff, kModsRawSlotSideband),
                               after.view.rawSideband);
    }
    if (result == QX_SUCCESS && differs(after.view.fmCoeff, before.view.fmCoeff)) {
        result = notifyDouble(device, fmCoeff, after.view.fmCoeff);
    }
    return result;
}

// The handler's raw mode and sideband select the row just as in writeRaw, but the handler is not
// told the outcome. Call this after the handler has taken the new setting, otherwise the register
// is built from the old one.
QXResult_enum recomputeModsRawNodes(impl::DeviceCore& device, const DeviceStateEPNode& node) {
    ServerModuleBase* handler = nullptr;
    try {
        handler = &getSingleModule(node.modules);
    } catch (...) {
        logModuleFailure(nullptr, "getParamInt64", kModuleModRawMode, std::current_exception());
        return QX_WARNING_NOT_HANDLED;
    }
    std::int64_t mode = 0;
    std::int64_t sideband = 0;
    const std::uint64_t n = handler->instanceIndex();
    const QXResult_enum asked =
        callModule(*handler, "getParamInt64", kModuleModRawMode, [&](ServerModuleBase& m) {
            mode = m.getParamInt64(kModuleModRawMode, n).second;
            sideband = m.getParamInt64(kModuleModRawSideband, n).second;
        });
    if (asked != QX_SUCCESS) {
        return asked;
    }
    // Two lookups lead to the register: from the settings endpoint to the raw mode endpoint, and
    // from there to the coefficient endpoint. If either is missing there is nothing to rebuild,
    // which is not an error.
    const DeviceStateEPNodePtr rawMode = auxLinkNode(device, node, kModsSlotRawMode);
    if (!rawMode) {
        return QX_SUCCESS;
    }
    const DeviceStateEPNodePtr fmCoeff = findRawFMCoeffNode(device, *rawMode);
    if (!fmCoeff) {
        return QX_SUCCESS;
    }
    const DecodedBlock before = decode(blockOf(*fmCoeff));
    const ModsModeBlock block = modsModeBlockOfRow(modsModeRowChoice(mode, sideband));
    const DecodedBlock after = decode(block);
    storeRow(device, *fmCoeff, after.row);
    replaceBlock(device, fmCoeff, block);
    // A full FIFO drops one notification; the others are still tried.
    if (after.view.rawMode != before.view.rawMode) {
        notifyInteger(device, rawMode, after.view.rawMode);
    }
    if (after.view.rawSideband != before.view.rawSideband) {
        notifyInteger(device, auxLinkNode(device, node, kModsSlotRawSideband),
                      after.view.rawSideband);
    }
    if (differs(after.view.fmCoeff, before.view.fmCoeff)) {
        notifyDouble(device, auxLinkNode(device, node, kModsSlotRawFmCoeff), after.view.fmCoeff);
    }
    return QX_SUCCESS;
}

}  // namespace trlab
