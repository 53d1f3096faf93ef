// Resident memory of brought-up devices: N simulated instruments in this process, each with
// its device object running its loop, measured once every device is registered for
// discovery (its feature list processed and its control word read). Reports the growth of
// the process's resident set per run and per device.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "device/loop/device_group_enc_fx2.h"
#include "foundations/exception_carrier.h"
#include "nodegroups/group_table/kt5_feature_init_map.h"
#include "sim/sim_rack.h"

namespace {

using namespace trlab;

// Measures how much this process's resident set grows when simulated instruments get their device
// objects. Each run builds a rack of plugged simulators in a fresh temporary folder, takes a
// baseline, then scans and starts the devices and polls a registry until it holds as many serials
// as there are instruments. The second reading comes while the devices still run. Teardown then
// goes inside out: devices, group, rack, folder.
long residentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            // Skips the six characters of the label; stol passes over the blanks and stops at the
            // unit, so "VmRSS:   5120 kB" gives 5120.
            return std::stol(line.substr(6));
        }
    }
    return 0;
}

// Counts distinct serials, so a device that reports itself connected twice still counts once, and
// a removal doesn't lower the count. The mutex lets the benchmark poll count() while another
// thread inserts.
class ConnectedSet : public DeviceDiscoveryRegistry {
  public:
    void addDevice(const std::string&, const std::string&, const std::string&, bool,
                   const std::string&, const std::string&, const std::string&) override {}
    void setDeviceConnected(const std::string& serial, const std::string&) override {
        std::lock_guard<std::mutex> guard(mutex_);
        connected_.insert(serial);
    }
    void removeDevice(const std::string&) override {}
    std::size_t count() {
        std::lock_guard<std::mutex> guard(mutex_);
        return connected_.size();
    }

  private:
    std::mutex mutex_;
    std::set<std::string> connected_;
};

void BM_DeviceBringUpResidentMemory(benchmark::State& state) {
    const auto devices = static_cast<std::uint32_t>(state.range(0));
    for (auto _ : state) {
        // A writable array, since mkdtemp replaces the X's in place.
        char pattern[] = "/tmp/verodove-bench-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            state.SkipWithError("no temporary folder");
            return;
        }
        const std::filesystem::path folder = pattern;
        ::setenv("VERODOVE_USB_DIR", folder.c_str(), 1);
        long grown = 0;
        {
            SimRack rack(folder);
            for (std::uint32_t i = 0; i < devices; ++i) {
                SimInstrumentOptions options;
                options.serial = 3000 + i;
                options.name = "kt5-" + std::to_string(options.serial);
                rack.add(options);
                rack.find(options.name)->plug();
            }
            exception::ExceptionCarrier carrier;
            auto registry = std::make_shared<ConnectedSet>();
            // Taken after the simulators are plugged in, so their setup stays out of the growth.
            const long before = residentKiB();
            {
                DeviceGroupEncFX2 group(carrier, registry, kt5FeatureInitMap());
                std::vector<std::shared_ptr<QXBase>> found;
                group.scan(found);
                for (const auto& device : found) {
                    device->start();
                }
                // One deadline for all devices together, not 60 s for each.
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                while (registry->count() < devices && std::chrono::steady_clock::now() < until) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
                // No return here: the devices started above must still be stopped and waited for.
                if (registry->count() < devices) {
                    state.SkipWithError("devices did not come up");
                }
                grown = residentKiB() - before;
                // All devices are told to stop before the first wait, so their shutdowns can
                // overlap.
                for (const auto& device : found) {
                    device->stop();
                }
                for (const auto& device : found) {
                    while (!device->isFinished()) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    }
                }
            }
            rack.unplugAll();
        }
        // With an error code, remove_all reports a failed cleanup without throwing.
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
        state.counters["rss_growth_kib"] = static_cast<double>(grown);
        // A growth of 8192 KiB with 4 devices gives 2048.
        state.counters["rss_kib_per_device"] = static_cast<double>(grown) / devices;
    }
}

// One iteration per case, since a repeat could reuse memory the allocator kept and show less
// growth.
BENCHMARK(BM_DeviceBringUpResidentMemory)
    ->Arg(1)
    ->Arg(4)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
