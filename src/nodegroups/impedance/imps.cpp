#include "nodegroups/impedance/imps.h"

#include <algorithm>
#include <string>

#include "device/bringup/create_ep.h"
#include "device/bringup/feature_init_map.h"
#include "device/bringup/feature_list.h"
#include "device/device_log.h"
#include "modules/followed_instances.h"
#include "modules/impedance/server_module_impedance.h"
#include "modules/module_list.h"
#include "nodegroups/impedance/imps_callbacks.h"
#include "nodegroups/impedance/imps_rows.h"
#include "nodegroups/impedance/imps_sample_target.h"
#include "nodegroups/node_table.h"

namespace trlab {
namespace {

// The channel count has two sources: the instance count of feature 20's register range and
// the IAS record the module reads its own channel count from. Building more channels than
// either knows would give nodes or module parameters without a counterpart.
std::uint32_t impedanceChannelCount(const impl::DeviceCore& device, std::uint32_t announced) {
    std::uint32_t known = announced;
    if (device.featureList) {
        const std::uint32_t ias = device.featureList->getFeature("IAS").instanceCount();
        if (ias != announced) {
            deviceLog(logging::warning) << "IMPS: the register range announces " << announced
                                        << " impedance channels, the IAS record " << ias << "; "
                                        << std::min(announced, ias) << " are built.";
        }
        known = std::min(announced, ias);
    }
    // Every channel gets a module of its own, and each module follows every channel: more
    // channels than the modules follow would cost memory and time with their square (a broken
    // list announcing 256 took seconds and hundreds of megabytes) for channels no module serves.
    return FeatureInstancesToBuild("IMPS", known, kModuleInstancesFollowed);
}

// A rebuild (the feature list was processed again) starts from no impedance module at all, so
// that no module of an earlier build stays attached to the new nodes or serves a channel
// that is gone.
void dropImpedanceModules(impl::DeviceCore& device) {
    std::erase_if(device.modules, [](const std::shared_ptr<DeviceModule>& module) {
        return module && module->getModuleType() == "impedance";
    });
}

}  // namespace

QXResult_enum createImpsEPs(impl::DeviceCore& device, DeviceStateNodeGroup* group,
                            const std::shared_ptr<TreeNode>& root, std::uint16_t /*version*/,
                            const std::shared_ptr<FeatureItem*[]>& items,
                            std::uint32_t rangeCount) {
    if (rangeCount != 1 || !items || items[0] == nullptr) {
        return QX_ERROR_LENGTH;
    }
    dropImpedanceModules(device);
    const std::uint32_t channels = impedanceChannelCount(device, items[0]->count);
    for (std::uint32_t n = 0; n < channels; ++n) {
        // The module goes first, so that the endpoints made below attach it.
        const auto module = installDeviceModule<ServerModuleImpedance>(device, n, std::string("KT5"));
        createImpsInstanceEPs(device, group, root, static_cast<int>(n), module);
    }
    return QX_SUCCESS;
}

void createImpsInstanceEPs(impl::DeviceCore& device, DeviceStateNodeGroup* group,
                           const std::shared_ptr<TreeNode>& imps, int instance,
                           const std::shared_ptr<ServerModuleImpedance>& module) {
    const std::span<const NodeRow> rows = impsInstanceRows();
    const std::vector<BuiltNodeRow> built =
        buildNodeRows(device, group, imps, rows, nullptr, 0, instance);
    for (std::size_t i = 0; i < built.size(); ++i) {
        const DeviceStateEPNodePtr& ep = built[i].ep;
        if (!ep) {
            continue;
        }
        const ImpBinding* binding = impsBindingOf(rows[i].kind);
        if (binding == nullptr) {
            continue;
        }
        if (binding->route == ImpRoute::kSample) {
            ImpSampleAttachStream(device, ep);
            module->setTarget(std::make_shared<TargetNodeWrapperImpedanceKT5>(
                ep, device.serial, static_cast<std::uint32_t>(instance)));
            continue;
        }
        // The calibration DATA nodes name no parameter path of the module, so path matching
        // leaves them without it; every node of the instance that is not shared by all
        // channels needs its own channel's module.
        if (binding->route != ImpRoute::kAllModules &&
            std::find(ep->modules.begin(), ep->modules.end(), module) == ep->modules.end()) {
            ep->modules.push_back(module);
        }
        ImpSeedShadow(ep, *binding, *module);
        ImpInstallCallbacks(ep, *binding);
    }
}

}  // namespace trlab
