// Sample generation of the simulated instrument: demodulators at the top rate (divider 1,
// 1.84 MSa/s each), 10 ms of instrument time per iteration, with the packets framed into IN
// transfers as the transport sends them. samples/s above 2 M means one core keeps up with a
// full-rate demodulator with room to spare. Args: demodulators streaming (on signal input 1, the
// test signal), noise on (1) or off, PLL 0 locked onto the test signal (1; demodulator 0 follows
// its oscillator at each of the loop's 12.5 us steps) or off.
#include <benchmark/benchmark.h>

#include <chrono>

#include "sim/areas/sim_demod_sample_area.h"
#include "sim/areas/sim_pll_registers.h"
#include "sim/layout/sim_register_store.h"
#include "sim/sim_standard_areas.h"

namespace {

using namespace trlab;

void BM_SimDemodSamples(benchmark::State& state) {
    auto sim = SimMakeInstrument({});
    const SimFeatureRange settings =
        *SimFeatureLayout::make(SimFeatureProfile::kDefault).range(kSimFeatureDemods, 0);
    const auto demods = static_cast<std::uint32_t>(state.range(0));
    sim->withArea("demod-samples", [&](SimArea& area, SimAreaContext& ctx) {
        for (std::uint32_t n = 0; n < demods; ++n) {
            // Signal input 1: the test signal (and its noise) rather than the loop cable.
            ctx.store().setWord(settings.base + n * settings.stride, 1);
            ctx.store().setWord(settings.base + n * settings.stride + 12, 1);
        }
        if (state.range(1) != 0) {
            static_cast<SimDemodSampleArea&>(area).setSignal({.noise = 1e-3});
        }
        if (state.range(2) != 0) {
            // PLL 0 on signal input 1: 100 us, two stages (demodulator 6's ORDER), P 7, I 4400.
            const SimFeatureRange plls =
                *SimFeatureLayout::make(SimFeatureProfile::kDefault).range(kSimFeaturePlls, 0);
            ctx.store().setWord(settings.base + 6 * settings.stride + 4, 1);
            ctx.store().setWord(plls.base + kSimPllADCSelect, 1);
            ctx.store().setWord(plls.base + kSimPllTimeConstant, 0x20000u | 1419u);
            ctx.store().setWord(plls.base + kSimPllP, 6424);
            ctx.store().setWord(plls.base + kSimPllI, 4488);
            ctx.store().setWord(plls.base + kSimPllEnable, 1);
        }
    });
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    sim->tick(now);
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        now += std::chrono::milliseconds(10);
        sim->tick(now);
        for (const auto& transfer : sim->takeInTransfers()) {
            bytes += transfer.size();
        }
    }
    std::uint64_t samples = 0;
    sim->withArea("demod-samples", [&](SimArea& area, SimAreaContext&) {
        samples = static_cast<SimDemodSampleArea&>(area).samplesSent();
    });
    state.counters["samples"] =
        benchmark::Counter(static_cast<double>(samples), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_SimDemodSamples)
    ->ArgNames({"demods", "noise", "pll"})
    ->Args({1, 0, 0})
    ->Args({1, 1, 0})
    ->Args({2, 0, 0})
    ->Args({1, 0, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
