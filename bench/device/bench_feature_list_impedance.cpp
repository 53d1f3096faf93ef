// Processing of a whole feature list that announces many impedance channels: the download a
// device object goes through (header, whole list, board register, whole list again), with the
// simulated instrument's default list and the IAS record widened to N channels (a list
// announcing more still builds 256). Each channel gets its own module and node rows, so this
// shows whether building the nodes and attaching the modules grows with the channel count or
// with its square.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "device/bringup/feature_list.h"
#include "device/bringup/feature_list_processing.h"
#include "device/device_core.h"
#include "device/state/command_handling.h"
#include "device/state/device_poll.h"
#include "device/state/device_state.h"
#include "foundations/logging.h"
#include "nodegroups/group_table/kt5_feature_init_map.h"
#include "sim/layout/sim_feature_layout.h"

#include "../support/silent_device.h"

namespace {

using namespace trlab;

// The benchmarks' silent device, with the whole list delivered to the real processing.
class ListOnlyDevice : public SilentDevice {
  public:
    ListOnlyDevice() : SilentDevice(4100) {}
    DeviceTime now() const override { return DeviceTime(std::chrono::seconds(1700000000)); }
    QXResult_enum onFeatureListData(FeatureItem* item, std::uint32_t address,
                                    std::uint32_t instance, const std::uint8_t* data,
                                    std::uint32_t length) override {
        return trlab::onFeatureListData(*this, kt5FeatureInitMap(), item, address, instance, data,
                                        length);
    }
};

std::vector<std::uint8_t> listWithImpedanceChannels(std::uint32_t channels) {
    SimFeatureLayout layout = SimFeatureLayout::make(SimFeatureProfile{});
    for (SimFeatureRecord& record : layout.records) {
        if (record.name == "IAS") {
            record.ranges.front().count = channels;
        }
    }
    return layout.serialize();
}

void BM_FeatureListImpedanceChannels(benchmark::State& state) {
    logging::setLogLevel(6);  // a device built this way has no one to tell
    const auto channels = static_cast<std::uint32_t>(state.range(0));
    const std::vector<std::uint8_t> list = listWithImpedanceChannels(channels);
    const std::array<std::uint8_t, 4> hwInfo{};
    std::size_t modules = 0;
    for (auto _ : state) {
        ListOnlyDevice device;
        if (DeviceStateCreate(device) != QX_SUCCESS || DeviceStatePoll(device) != QX_SUCCESS) {
            state.SkipWithError("device state not created");
            return;
        }
        DeviceStateUpdateRegisters(device, kFeatureListAddress, SimFeatureLayout::kHeaderLength,
                                   list.data());
        DeviceStateUpdateRegisters(device, kFeatureListAddress,
                                   static_cast<std::uint32_t>(list.size()), list.data());
        DeviceState& deviceState = *device.deviceState;
        if (deviceState.featureListState == FeatureListState::kAwaitBoardRegister) {
            DeviceStateUpdateRegisters(device, deviceState.hwInfoAddress, 4, hwInfo.data());
        }
        DeviceStateUpdateRegisters(device, kFeatureListAddress,
                                   static_cast<std::uint32_t>(list.size()), list.data());
        if (deviceState.featureListState != FeatureListState::kDone) {
            state.SkipWithError("feature list not processed");
            return;
        }
        modules = device.modules.size();
        benchmark::DoNotOptimize(modules);
    }
    state.SetComplexityN(channels);
    state.counters["modules"] = static_cast<double>(modules);
}
BENCHMARK(BM_FeatureListImpedanceChannels)
    ->RangeMultiplier(2)
    ->Range(16, 256)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

}  // namespace

BENCHMARK_MAIN();
