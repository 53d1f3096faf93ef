// The simulated PLLs' area: the power-on register block per feature version, the error
// delivered on the instrument's clock while a PLL is enabled, and a PLL on the instrument locking
// its oscillator onto the test signal, the registers it drives following and the demodulators on
// that oscillator seeing the locked frequency.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "sim/areas/sim_demod_sample_area.h"
#include "sim/areas/sim_pll_registers.h"
#include "sim/models/sim_pll_model.h"
#include "sim/sim_feature_layout.h"
#include "sim/sim_register_store.h"
#include "sim/sim_standard_areas.h"

namespace trlab {
namespace {

// What an area sees of its instrument: the store, a clock and the blocks it sends.
class FakeContext : public SimAreaContext {
  public:
    void sendBlock(uint32_t address, std::span<const uint8_t> data) override {
        sent.push_back({address, {data.begin(), data.end()}});
    }
    const SimInstrumentOptions& options() const override { return options_; }
    SimRegisterStore& store() override { return store_; }
    std::chrono::steady_clock::time_point now() const override { return now_; }

    struct Block {
        uint32_t address;
        std::vector<uint8_t> data;
    };
    std::vector<Block> sent;
    std::chrono::steady_clock::time_point now_{};
    SimRegisterStore store_;

  private:
    SimInstrumentOptions options_;
};

constexpr SimFeatureRange kPlls{0x08140000, 0, 0x100, 2};

// An ERROR word in degrees: bits 0-17, two's complement, 45 / 2^14 degrees a step.
double errorDegrees(uint32_t word) {
    return static_cast<double>(static_cast<int32_t>(word << 14) >> 14) * 45.0 / 16384.0;
}

TEST(SimPllRegisters, PowerOnBlockFollowsTheVersion) {
    for (uint16_t version : {1, 2, 3, 4}) {
        FakeContext ctx;
        SimPllRegisters area(&kPlls, version);
        area.attached(ctx);
        const bool full = version == 2 || version == 3;
        const uint32_t pll1 = kPlls.base + kPlls.stride;
        EXPECT_EQ(ctx.store_.word(pll1 + kSimPllFreqCenter),
                  static_cast<uint32_t>(kSimPllFreqCenterWord));
        EXPECT_EQ(ctx.store_.word(pll1 + kSimPllADCThreshold), kSimPllThresholdWord);
        EXPECT_EQ(ctx.store_.word(pll1 + kSimPllAutoPID), full ? 1u : 0u) << version;
        EXPECT_EQ(ctx.store_.word(pll1 + kSimPllTimeConstant), full ? kSimPllTimeConstantWord : 0u);
        EXPECT_EQ(ctx.store_.word(pll1 + kSimPllAuxAvg), full ? kSimPllAuxAvgWord : 0u);
    }
}

TEST(SimPllRegisters, EnabledPllsDeliverTheirErrorOnTheirOwnClock) {
    FakeContext ctx;
    SimPllRegisters area(&kPlls, 2);
    area.attached(ctx);
    const uint32_t pll1 = kPlls.base + kPlls.stride;
    area.tick(ctx);
    EXPECT_TRUE(ctx.sent.empty());

    ctx.store_.setWord(pll1 + kSimPllEnable, 1);
    std::vector<uint32_t> errors;
    int deltas = 0;
    for (int i = 0; i < 100; ++i) {
        ctx.now_ += std::chrono::milliseconds(10);
        area.tick(ctx);
    }
    for (const auto& block : ctx.sent) {
        if (block.address == pll1 + kSimPllError) {
            ASSERT_EQ(block.data.size(), 4u);
            errors.push_back(static_cast<uint32_t>(block.data[0] | block.data[1] << 8 |
                                                   block.data[2] << 16 | block.data[3] << 24));
        } else {
            // With no gains (power-on) the oscillator stays at its centre: FREQDELTA 0, sent
            // once.
            EXPECT_EQ(block.address, pll1 + kSimPllFreqDelta);
            EXPECT_EQ(block.data, std::vector<uint8_t>(8, 0));
            ++deltas;
        }
    }
    // Every 2^14 updates of 114 / 210 MHz from the first tick that found it enabled (at 10 ms)
    // to the last (at 1 s), whatever the ticks.
    EXPECT_EQ(errors.size(), static_cast<std::size_t>(0.99 / (16384 * 114 / 210e6)) + 1);
    EXPECT_EQ(deltas, 1);
    EXPECT_EQ(ctx.store_.word(pll1 + kSimPllError), errors.back());
    // Nothing on its input (no wiring): the error is the detector's noise, all over the turn.
    double sum = 0.0;
    for (uint32_t word : errors) {
        const double degrees = errorDegrees(word);
        sum += degrees * degrees;
    }
    EXPECT_GT(std::sqrt(sum / errors.size()), 60.0);

    // Switched off, it falls silent.
    ctx.sent.clear();
    ctx.store_.setWord(pll1 + kSimPllEnable, 0);
    area.tick(ctx);
    EXPECT_TRUE(ctx.sent.empty());
}

// Signal input 1 carries the test signal 500 Hz above oscillator 0. PLL 0 on that input, with
// gains that lock, pulls oscillator 0 onto it: the oscillator's word and FREQDELTA follow (and
// are sent as they change), the error settles, and demodulator 0 on oscillator 0 sees a phase
// that stands still.
TEST(SimPllRegisters, APllLocksItsOscillatorAndTheDemodulatorsFollow) {
    const SimFeatureLayout layout = SimFeatureLayout::make(SimFeatureProfile::kDefault);
    const SimFeatureRange plls = *layout.range(kSimFeaturePlls, 0);
    const SimFeatureRange demods = *layout.range(kSimFeatureDemods, 0);
    const SimFeatureRange oscs = *layout.range(kSimFeatureOscs, 0);
    auto sim = SimMakeInstrument({});
    auto now = std::chrono::steady_clock::now() + std::chrono::hours(1);
    sim->tick(now);
    const auto write = [&](uint32_t address, uint32_t word) {
        sim->withArea("pllregisters",
                      [&](SimArea&, SimAreaContext& ctx) { ctx.store().setWord(address, word); });
    };
    sim->withArea("demod-samples", [&](SimArea& area, SimAreaContext&) {
        static_cast<SimDemodSampleArea&>(area).setSignal(
            {.amplitude = 0.5, .frequency = 1000500.0});
    });
    // Demodulator 0 on input 1 and oscillator 0, 1 ms, one stage.
    write(demods.base + 0, 1);
    write(demods.base + 4, 0);
    write(demods.base + 8, 0x20000u | 142u);
    // PLL 0: input 1, 100 us, two stages (demodulator 6's ORDER), P 6.98 Hz/deg, I 4386
    // Hz/deg/s: a critically damped loop of about 200 Hz.
    write(demods.base + 6 * demods.stride + 4, 1);
    write(plls.base + kSimPllADCSelect, 1);
    write(plls.base + kSimPllTimeConstant, 0x20000u | 1419u);
    write(plls.base + kSimPllP, 6424);
    write(plls.base + kSimPllI, 4488);
    write(plls.base + kSimPllEnable, 1);

    std::vector<std::vector<uint8_t>> transfers;
    const auto wordAt = [&](uint32_t address) {
        uint64_t word = 0;
        sim->withArea("pllregisters", [&](SimArea&, SimAreaContext& ctx) {
            word = ctx.store().word(address) | uint64_t{ctx.store().word(address + 4)} << 32;
        });
        return word;
    };
    const auto phase = [&] {
        double degrees = 0.0;
        sim->withArea("demod-samples", [&](SimArea& area, SimAreaContext& ctx) {
            degrees =
                std::arg(static_cast<SimDemodSampleArea&>(area).filteredAt(ctx.store(), 0, now)) *
                180.0 / 3.141592653589793;
        });
        return degrees;
    };
    // Ticks of 7 ms: a phase slipping at 500 Hz would not alias to a standing one.
    std::vector<double> phases;
    for (int i = 0; i < 70; ++i) {
        now += std::chrono::milliseconds(7);
        sim->tick(now);
        if (i >= 60) {
            phases.push_back(phase());
        }
    }
    constexpr double kHzPerStep = 210e6 / 281474976710656.0;
    EXPECT_NEAR(static_cast<double>(wordAt(oscs.base)) * kHzPerStep, 1000500.0, 0.01);
    EXPECT_NEAR(static_cast<double>(static_cast<int64_t>(wordAt(plls.base + kSimPllFreqDelta))) *
                    kHzPerStep,
                500.0, 0.01);
    EXPECT_LT(std::fabs(errorDegrees(static_cast<uint32_t>(wordAt(plls.base + kSimPllError)))),
              0.3);
    for (double p : phases) {
        EXPECT_NEAR(p, phases.front(), 0.5);
    }
}

TEST(SimPllRegisters, OptionsChooseThePllsVersionAndCount) {
    SimInstrumentOptions o;
    o.pllsVersion = 1;
    o.pllCount = 4;
    const SimFeatureLayout layout = SimFeatureLayout::make(o);
    EXPECT_EQ(layout.find(kSimFeaturePlls)->version, 1);
    EXPECT_EQ(layout.range(kSimFeaturePlls, 0)->count, 4u);
    EXPECT_EQ(SimFeatureLayout::make(SimInstrumentOptions{}).range(kSimFeaturePlls, 0)->count, 2u);
}

}  // namespace
}  // namespace trlab
