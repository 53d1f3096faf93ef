// Register-update dispatch: one block of register data resolved through the register map
// and handed to the endpoint nodes it covers, as the device loop does for every packet.
#include <benchmark/benchmark.h>

#include <vector>

#include "device/bringup/create_ep.h"
#include "device/device_core.h"
#include "device/state/command_handling.h"
#include "device/state/device_state.h"
#include "tree/dispatcher_tree.h"

#include "../support/silent_device.h"

namespace {

using namespace trlab;

struct BenchGroupDef {
    static constexpr NodeNaming naming = NodeNaming::kPlain;
    static constexpr const char* base = "BENCH";
    static constexpr std::int32_t orderIndex = 30;
    static constexpr NodeKind_enum kind = 9101;
    static void describe(TreeNode&) {}
};

struct BenchValueDef {
    static constexpr NodeNaming naming = NodeNaming::kInstance;
    static constexpr const char* base = "";
    static constexpr std::int32_t orderIndex = 0;
    static constexpr NodeKind_enum kind = 9102;
    static void describe(TreeNode&) {}
};

// 8 instances of 64 bytes with 4 nodes each, delivered as one 512-byte block.
void BM_UpdateRegisters(benchmark::State& bench) {
    SilentDevice device(77001);
    DeviceStateCreate(device);
    DeviceState& state = *device.deviceState;
    // Filler ranges so that the lookup searches a realistically sized map.
    for (std::uint32_t i = 0; i < 200; ++i) {
        FeatureMapInsert(&state.featureMap, 0x100000 + 0x1000 * i, 4, 0x40, 0, "FILLER  ", nullptr);
    }
    FeatureItem* item = nullptr;
    FeatureMapInsert(&state.featureMap, 0x4000, 8, 0x40, 0, "DEMODS  ", &item);
    std::uint64_t fed = 0;
    {
        DispatcherTreeLocker lock(state.tree);
        DeviceStateNodeGroup* group =
            DeviceStateGetNodeGroup<BenchGroupDef>(device, lock.getNode());
        for (int instance = 0; instance < 8; ++instance) {
            for (int k = 0; k < 4; ++k) {
                auto node = DeviceStateCreateEP<BenchValueDef>(device, group, group->root, 8, 8,
                                                               item, instance, 8 * k, -1);
                node->updateData = [&fed](impl::DeviceCore&, const DeviceStateEPNodePtr&,
                                          const std::uint8_t*, std::uint32_t length) {
                    fed += length;
                    return QX_SUCCESS;
                };
            }
        }
    }
    std::vector<std::uint8_t> block(512, 1);
    for (auto _ : bench) {
        DeviceStateUpdateRegisters(device, 0x4000, 512, block.data());
    }
    benchmark::DoNotOptimize(fed);
    bench.SetItemsProcessed(static_cast<std::int64_t>(bench.iterations()));
    bench.SetBytesProcessed(static_cast<std::int64_t>(bench.iterations()) * 512);
}
BENCHMARK(BM_UpdateRegisters);

}  // namespace

BENCHMARK_MAIN();
