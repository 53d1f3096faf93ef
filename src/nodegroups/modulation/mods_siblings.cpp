/*
 * Copies a modulator's handler values into the shadows of its sibling endpoints and notifies
 * subscribers of what changed. republishModsNodes asks the handler for each setting and hands the
 * answer to one of the two publish functions, which look the sibling up through the node's aux
 * links and compare with its shadow before writing. The shadow decides what counts as a change, so
 * a value equal to it causes no traffic.
 */
#include "nodegroups/modulation/mods_siblings.h"

#include <cmath>
#include <exception>

#include "device/device_module.h"
#include "device/state/device_state.h"
#include "device/state/shadow_word.h"
#include "device/state/value_reply.h"
#include "foundations/buffer_fifo.h"
#include "modules/module_calls.h"
#include "modules/module_list.h"
#include "modules/module_param_ids.h"
#include "nodegroups/aux_links.h"
#include "tree/value_record.h"

namespace trlab {

// Slot 0 is taken from whichever table the node carries: from a settings endpoint this gives
// RAWMODE, and a second call from there reaches RAWFMCOEFF.
DeviceStateEPNodePtr findRawFMCoeffNode(impl::DeviceCore& device, const DeviceStateEPNode& node) {
    return auxLinkNode(device, node, 0);
}

QXResult_enum publishModsSiblingDouble(impl::DeviceCore& device, const DeviceStateEPNode& node,
                                       std::uint32_t slot, double value) {
    const DeviceStateEPNodePtr sibling = auxLinkNode(device, node, slot);
    // The size is checked before the read, because readLE<double> takes eight bytes; a 4-byte
    // shadow is passed over like a missing sibling.
    if (!sibling || sibling->bytes.size() < sizeof(double)) {
        return QX_SUCCESS;
    }
    const double held = readLE<double>(sibling->bytes.data());
    // A NaN compares unequal even to itself, so without the two isnan tests it would be notified
    // again on every call.
    if (held == value || std::isnan(held) || std::isnan(value)) {
        return QX_SUCCESS;
    }
    // The shadow is written before the reply is queued, so a failed reply is not repeated by the
    // next call with the same value.
    writeLE<double>(sibling->bytes.data(), value);
    return ReturnParamValueDouble(device.outputFifo, 0, kNoRequester, epIdOf(sibling),
                                  QX_REPLY_TO_SUBSCRIBERS, value);
}

QXResult_enum publishModsSiblingInteger(impl::DeviceCore& device, const DeviceStateEPNode& node,
                                        std::uint32_t slot, std::int64_t value) {
    const DeviceStateEPNodePtr sibling = auxLinkNode(device, node, slot);
    if (!sibling || sibling->bytes.size() < 4) {
        return QX_SUCCESS;
    }
    // The shadow word widens without sign: -1 is stored as 0xFFFFFFFF and reads back as
    // 4294967295, which differs from -1.
    if (std::int64_t{shadowWord(*sibling)} == value) {
        return QX_SUCCESS;
    }
    storeWord(*sibling, static_cast<std::uint32_t>(value));
    return ReturnParamValueInteger(device.outputFifo, 0, kNoRequester, epIdOf(sibling),
                                   QX_REPLY_TO_SUBSCRIBERS, value);
}

QXResult_enum republishModsNodes(impl::DeviceCore& device, const DeviceStateEPNode& node) {
    ServerModuleBase* handler = nullptr;
    // A failed lookup is logged and turned into a result code here, so it does not leave as an
    // exception.
    try {
        handler = &getSingleModule(node.modules);
    } catch (...) {
        logModuleFailure(nullptr, "republishModsNodes", kNoModuleParam, std::current_exception());
        return QX_WARNING_NOT_HANDLED;
    }
    struct Published {
        std::uint32_t slot;
        int kind;
        enum { kInteger, kDouble, kBool } type;
    };
    // Sideband modes, oscillators, harmonics, inputs, phase shifts, orders, time constants,
    // amplitudes and enables, then FREQDEV and INDEX.
    static constexpr Published kPublished[] = {
        {kModsSlotSidebandMode, kModuleModSidebandMode, Published::kInteger},
        {kModsSlotSidebandOscSelect, kModuleModSidebandOscSelect, Published::kInteger},
        {kModsSlotSidebandHarmonic, kModuleModSidebandHarmonic, Published::kInteger},
        {kModsSlotSidebandInputSelect, kModuleModSidebandInputSelect, Published::kInteger},
        {kModsSlotSidebandPhaseShift, kModuleModSidebandPhaseShift, Published::kDouble},
        {kModsSlotSidebandOrder, kModuleModSidebandOrder, Published::kInteger},
        {kModsSlotSidebandTimeConstant, kModuleModSidebandTimeConstant, Published::kDouble},
        {kModsSlotSidebandAmplitude, kModuleModSidebandAmplitude, Published::kDouble},
        {kModsSlotSidebandEnable, kModuleModSidebandEnable, Published::kBool},
    };
    // The lambda drops the results of the single publishes: a full reply FIFO at one sibling
    // neither stops the others nor shows in the returned code.
    return callModule(
        *handler, "republishModsNodes", kNoModuleParam, [&](ServerModuleBase& module) {
            for (const Published& p : kPublished) {
                // m is both the sideband index given to the handler and the offset from the pair's
                // first slot: for the order, m = 1 reads sideband 1 and publishes to slot 19 + 1 =
                // 20.
                for (std::uint32_t m = 0; m < 2; ++m) {
                    switch (p.type) {
                        case Published::kInteger:
                            publishModsSiblingInteger(device, node, p.slot + m,
                                                      module.getParamInt64(p.kind, m).second);
                            break;
                        case Published::kDouble:
                            publishModsSiblingDouble(device, node, p.slot + m,
                                                     module.getParamDouble(p.kind, m).second);
                            break;
                        case Published::kBool:
                            publishModsSiblingInteger(
                                device, node, p.slot + m,
                                module.getParamBool(p.kind, m).second ? 1 : 0);
                            break;
                    }
                }
            }
            // These two exist once per modulator, so they stay outside the sideband loop and use
            // their slots without an offset.
            publishModsSiblingDouble(device, node, kModsSlotFreqDev,
                                     module.getParamDouble(kModuleModFreqDev, 0).second);
            publishModsSiblingDouble(device, node, kModsSlotIndex,
                                     module.getParamDouble(kModuleModIndex, 0).second);
        });
}

}  // namespace trlab
