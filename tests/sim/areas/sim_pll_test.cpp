// The simulated PLLs' area: the power-on register block per feature version, the error
// delivered on the instrument's clock while a PLL is enabled, and a PLL on the instrument locking
// its oscillator onto the test signal, the registers it drives following and the demodulators on
// that oscillator seeing the locked frequency.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <numbers>
#include <optional>
#include <set>
#include <vector>

#include "sim/areas/sim_demod_sample_area.h"
#include "sim/areas/sim_pll_registers.h"
#include "sim/in_stream_decoder.h"
#include "sim/models/sim_pll_model.h"
#include "sim/layout/sim_feature_layout.h"
#include "sim/layout/sim_register_store.h"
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
// are sent as they change, every ms while the loop dithers), the error settles, and
// demodulator 0 on oscillator 0 sees a phase that stands still, also after the instrument was
// held up for a while.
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

    // The instrument held up for 0.8 s (a host too busy to run it): the loop takes up where its
    // clock stands, as locked as it was: once it has pulled back the phase it drifted while
    // held, its oscillator stays within a hundredth of a Hz.
    sim->takeInTransfers();
    now += std::chrono::milliseconds(800);
    sim->tick(now);
    for (int i = 0; i < 10; ++i) {
        now += std::chrono::milliseconds(7);
        sim->tick(now);
    }
    std::vector<test::InPacket> packets;
    for (const auto& t : sim->takeInTransfers()) {
        ASSERT_EQ(test::decodeTransfer(t, packets), "");
    }
    int errors = 0;
    int words = 0;
    for (const test::InBlock& b : test::joinBlocks(packets)) {
        if (b.address == plls.base + kSimPllError) {
            EXPECT_LT(std::fabs(errorDegrees(test::le(b.data, 0, 4))), 0.3) << errors;
            ++errors;
        } else if (b.address == oscs.base) {
            const uint64_t word = test::le(b.data, 0, 4) | uint64_t{test::le(b.data, 4, 4)} << 32;
            // Taken every ms: the first few show the loop pulling back the phase it drifted
            // while held (at what its frequency was off, a thousandth of a Hz).
            EXPECT_NEAR(static_cast<double>(word) * kHzPerStep, 1000500.0, words < 5 ? 1.0 : 0.01)
                << words;
            ++words;
        }
    }
    EXPECT_GT(errors, 5);
    EXPECT_GT(words, 20);
    EXPECT_NEAR(phase(), phases.front(), 0.5);
}

// Demodulator 0 on the PLL's input and oscillator, with the detector's filter, streams at a
// high rate while the PLL locks and then sees a 90 degree step of the signal's phase. It follows
// the oscillator at every step of the loop: its phase is the loop's ERROR at every delivery
// (taken at the loop's last step), the step shows and is pulled back, and the samples'
// frequency field walks to the signal's frequency many times within a tick.
TEST(SimPllRegisters, ADemodulatorOnThePllsOscillatorFollowsEachStep) {
    const SimFeatureLayout layout = SimFeatureLayout::make(SimFeatureProfile::kDefault);
    const SimFeatureRange plls = *layout.range(kSimFeaturePlls, 0);
    const SimFeatureRange demods = *layout.range(kSimFeatureDemods, 0);
    const SimFeatureRange samples = *layout.range(kSimFeatureDemods, 1);
    auto sim = SimMakeInstrument({});
    const auto epoch = std::chrono::steady_clock::now() + std::chrono::hours(1);
    auto now = epoch;
    sim->tick(now);
    const auto write = [&](uint32_t address, uint32_t word) {
        sim->withArea("pllregisters",
                      [&](SimArea&, SimAreaContext& ctx) { ctx.store().setWord(address, word); });
    };
    SimTestSignal signal{.amplitude = 0.5, .frequency = 1000500.0};
    const auto setSignal = [&] {
        sim->withArea("demod-samples", [&](SimArea& area, SimAreaContext&) {
            static_cast<SimDemodSampleArea&>(area).setSignal(signal);
        });
    };
    setSignal();
    constexpr uint32_t kFilter = 0x20000u | 1419u;  // about 100 us
    write(demods.base + 0, 1);                      // signal input 1
    write(demods.base + 4, 1);                      // two stages
    write(demods.base + 8, kFilter);
    write(demods.base + 12, 4);  // 460 kSa/s
    write(demods.base + 6 * demods.stride + 4, 1);
    write(plls.base + kSimPllADCSelect, 1);
    write(plls.base + kSimPllTimeConstant, kFilter);
    write(plls.base + kSimPllP, 6424);
    write(plls.base + kSimPllI, 4488);
    const auto tick = [&](std::vector<test::InBlock>& blocks) {
        now += std::chrono::milliseconds(10);
        sim->tick(now);
        std::vector<test::InPacket> packets;
        for (const auto& t : sim->takeInTransfers()) {
            ASSERT_EQ(test::decodeTransfer(t, packets), "");
        }
        for (test::InBlock& b : test::joinBlocks(packets)) {
            blocks.push_back(std::move(b));
        }
    };
    std::vector<test::InBlock> blocks;
    tick(blocks);
    blocks.clear();
    write(plls.base + kSimPllEnable, 1);
    const double started = static_cast<double>((now + std::chrono::milliseconds(10) - epoch) /
                                               std::chrono::nanoseconds(1)) *
                           1e-9;
    for (int i = 0; i < 5; ++i) {
        tick(blocks);
    }
    const double stepped = static_cast<double>((now - epoch) / std::chrono::nanoseconds(1)) * 1e-9;
    signal.phase += std::numbers::pi / 2;
    setSignal();
    for (int i = 0; i < 25; ++i) {
        tick(blocks);
    }

    struct Sample {
        double degrees;
        uint64_t frequencyWord;
    };
    std::map<uint64_t, Sample> seen;  // by time stamp
    std::vector<double> errors;
    for (const test::InBlock& b : blocks) {
        if (b.address == plls.base + kSimPllError) {
            errors.push_back(errorDegrees(test::le(b.data, 0, 4)));
        } else if (b.address == samples.base && b.data.size() == 40) {
            const auto word = [&](size_t at) {
                return test::le(b.data, at, 4) | uint64_t{test::le(b.data, at + 4, 4)} << 32;
            };
            const auto x = static_cast<double>(static_cast<int64_t>(word(8)));
            const auto y = static_cast<double>(static_cast<int64_t>(word(16)));
            seen[word(0) & 0xFFFFFFFFFFFFull] = {std::atan2(y, x) * 180.0 / std::numbers::pi,
                                                 word(24) & ((uint64_t{1} << 47) - 1)};
        }
    }
    // ERROR k is the loop's at its last step at or before started + k x 2^14 updates.
    SimPllSettings settings;
    sim->withArea("pllregisters", [&](SimArea& area, SimAreaContext& ctx) {
        settings = static_cast<SimPllRegisters&>(area).settings(ctx.store(), 0);
    });
    const double step = SimPllStep(settings);
    const double report = 16384 * kSimPllUpdatePeriod;
    ASSERT_GT(errors.size(), 30u);
    int compared = 0;
    double afterStep = 0.0;
    for (std::size_t k = 0; k < errors.size(); ++k) {
        const double reported = started + static_cast<double>(k) * report;
        const double loopAt = started + std::floor((reported - started) / step) * step;
        // The PLL takes a change of its input from its last step, the demodulator from the
        // tick: up to a step apart, which shows for a few time constants.
        if (loopAt >= stepped && loopAt < stepped + 2e-3) {
            continue;
        }
        // The sample nearest to it: at most 1.1 us off.
        const auto sample =
            seen.find(static_cast<uint64_t>(std::llround(loopAt * 210e6 / 456)) * 456);
        ASSERT_NE(sample, seen.end()) << k;
        EXPECT_NEAR(sample->second.degrees, errors[k], 1.0) << k;
        ++compared;
    }
    EXPECT_GT(compared, 25);
    for (const auto& [stamp, s] : seen) {
        const double t = static_cast<double>(stamp) / 210e6;
        if (t > stepped && t < stepped + 5e-3) {
            afterStep = std::max(afterStep, s.degrees);
        }
    }
    // The step shows (the loop pulls it back within a few ms).
    EXPECT_GT(afterStep, 45.0);
    // The frequency field during the first 10 ms of the lock: a word per step, not per tick.
    std::set<uint64_t> words;
    for (const auto& [stamp, s] : seen) {
        const double t = static_cast<double>(stamp) / 210e6;
        if (t > started && t < started + 10e-3) {
            words.insert(s.frequencyWord);
        }
    }
    EXPECT_GT(words.size(), 100u);
    EXPECT_NEAR(
        static_cast<double>(seen.rbegin()->second.frequencyWord) * 210e6 / 281474976710656.0,
        1000500.0, 0.01);
}

// The simulator held up for 0.8 s right after a 90 degree step of the signal's phase: the
// locked loop skips that time (its oscillator ran on unmoved), and demodulator 0 on its
// oscillator loses its samples of it rather than showing the step with no answer of the loop.
// Its stream has a gap there; the samples after it show the loop pulling the phase back.
TEST(SimPllRegisters, ADemodulatorLosesTheSamplesOfTimeItsPllSkipped) {
    const SimFeatureLayout layout = SimFeatureLayout::make(SimFeatureProfile::kDefault);
    const SimFeatureRange plls = *layout.range(kSimFeaturePlls, 0);
    const SimFeatureRange demods = *layout.range(kSimFeatureDemods, 0);
    const SimFeatureRange samples = *layout.range(kSimFeatureDemods, 1);
    auto sim = SimMakeInstrument({});
    const auto epoch = std::chrono::steady_clock::now() + std::chrono::hours(1);
    auto now = epoch;
    sim->tick(now);
    const auto write = [&](uint32_t address, uint32_t word) {
        sim->withArea("pllregisters",
                      [&](SimArea&, SimAreaContext& ctx) { ctx.store().setWord(address, word); });
    };
    SimTestSignal signal{.amplitude = 0.5, .frequency = 1000500.0};
    const auto setSignal = [&] {
        sim->withArea("demod-samples", [&](SimArea& area, SimAreaContext&) {
            static_cast<SimDemodSampleArea&>(area).setSignal(signal);
        });
    };
    setSignal();
    constexpr uint32_t kFilter = 0x20000u | 1419u;  // about 100 us
    constexpr uint64_t kPeriod = 114 * 64;          // 28.8 kSa/s
    write(demods.base + 0, 1);                      // signal input 1
    write(demods.base + 4, 1);                      // two stages
    write(demods.base + 8, kFilter);
    write(demods.base + 12, 64);
    write(demods.base + 6 * demods.stride + 4, 1);
    write(plls.base + kSimPllADCSelect, 1);
    write(plls.base + kSimPllTimeConstant, kFilter);
    write(plls.base + kSimPllP, 6424);
    write(plls.base + kSimPllI, 4488);
    write(plls.base + kSimPllEnable, 1);
    std::map<uint64_t, double> seen;  // degrees by time stamp
    const auto tick = [&](std::chrono::milliseconds by) {
        now += by;
        sim->tick(now);
        std::vector<test::InPacket> packets;
        for (const auto& t : sim->takeInTransfers()) {
            ASSERT_EQ(test::decodeTransfer(t, packets), "");
        }
        for (const test::InBlock& b : test::joinBlocks(packets)) {
            if (b.address == samples.base && b.data.size() == 40) {
                const auto word = [&](size_t at) {
                    return test::le(b.data, at, 4) | uint64_t{test::le(b.data, at + 4, 4)} << 32;
                };
                seen[word(0) & 0xFFFFFFFFFFFFull] =
                    std::atan2(static_cast<double>(static_cast<int64_t>(word(16))),
                               static_cast<double>(static_cast<int64_t>(word(8)))) *
                    180.0 / std::numbers::pi;
            }
        }
    };
    // Locked after 100 ms.
    for (int i = 0; i < 10; ++i) {
        tick(std::chrono::milliseconds(10));
    }
    const auto seconds = [&] {
        return static_cast<double>((now - epoch) / std::chrono::nanoseconds(1)) * 1e-9;
    };
    const double stepped = seconds();
    signal.phase += std::numbers::pi / 2;
    setSignal();
    tick(std::chrono::milliseconds(800));
    const double resumed = seconds();
    for (int i = 0; i < 5; ++i) {
        tick(std::chrono::milliseconds(10));
    }

    uint64_t skipped = 0;
    sim->withArea("demod-samples", [&](SimArea& area, SimAreaContext&) {
        skipped = static_cast<SimDemodSampleArea&>(area).skippedSamples();
    });
    ASSERT_FALSE(seen.empty());
    EXPECT_LT(static_cast<double>(seen.begin()->first) / 210e6, stepped);
    // Whole before the step and from where the loop took up again, with one gap between.
    uint64_t gapFrom = 0, gapTo = 0;
    for (auto it = std::next(seen.begin()); it != seen.end(); ++it) {
        const uint64_t before = std::prev(it)->first;
        if (it->first - before != kPeriod) {
            EXPECT_EQ(gapTo, 0u) << "a second gap at " << static_cast<double>(before) / 210e6;
            gapFrom = before;
            gapTo = it->first;
        }
    }
    ASSERT_NE(gapTo, 0u) << "no gap";
    EXPECT_NEAR(static_cast<double>(gapFrom) / 210e6, stepped, 1e-4);
    EXPECT_NEAR(static_cast<double>(gapTo) / 210e6, resumed, 1e-3);
    EXPECT_EQ(skipped, (gapTo - gapFrom) / kPeriod - 1);
    // Before the gap the phase stood still; after it the loop pulls the step back.
    EXPECT_NEAR(std::prev(seen.find(gapTo))->second, 0.0, 1.0);
    EXPECT_GT(std::fabs(seen.at(gapTo)), 45.0);
    EXPECT_NEAR(seen.rbegin()->second, 0.0, 1.0);
}

// PLL 0 locks oscillator 0 onto the signal 500 Hz above it while PLL 1, with no gains, holds
// oscillator 1 at its centre; demodulator 0 streams on oscillator 0. Oscillator 0's frequency
// word and FREQDELTA go out many times during the lock, each at least 1 ms after the one
// before, moving to the signal's frequency, each in its place among the samples (the first
// sample after it carries the same word), and on about once a millisecond once it is locked;
// PLL 1's go out once, when it starts, and not again.
TEST(SimPllRegisters, FrequencyWordsGoOutAtTheLoopsStepsInTimeWithTheSamples) {
    const SimFeatureLayout layout = SimFeatureLayout::make(SimFeatureProfile::kDefault);
    const SimFeatureRange plls = *layout.range(kSimFeaturePlls, 0);
    const SimFeatureRange demods = *layout.range(kSimFeatureDemods, 0);
    const SimFeatureRange samples = *layout.range(kSimFeatureDemods, 1);
    const SimFeatureRange oscs = *layout.range(kSimFeatureOscs, 0);
    auto sim = SimMakeInstrument({});
    const auto epoch = std::chrono::steady_clock::now() + std::chrono::hours(1);
    auto now = epoch;
    sim->tick(now);
    const auto write = [&](uint32_t address, uint32_t word) {
        sim->withArea("pllregisters",
                      [&](SimArea&, SimAreaContext& ctx) { ctx.store().setWord(address, word); });
    };
    // The signal peaks at time 0. The locked loop's residual error follows the mixer's
    // sum-frequency product, whose phase against the loop's steps is the signal's: the bounds
    // below are for this one (at phase 0 the largest excursion is 1.01 mHz).
    sim->withArea("demod-samples", [&](SimArea& area, SimAreaContext&) {
        static_cast<SimDemodSampleArea&>(area).setSignal(
            {.amplitude = 0.5, .frequency = 1000500.0, .phase = std::numbers::pi / 2});
    });
    constexpr uint32_t kFilter = 0x20000u | 1419u;  // about 100 us
    write(demods.base + 0, 1);
    write(demods.base + 8, kFilter);
    write(demods.base + 12, 4);  // 460 kSa/s: a sample within each step of the loop
    write(demods.base + 6 * demods.stride + 4, 1);
    write(plls.base + kSimPllADCSelect, 1);
    write(plls.base + kSimPllTimeConstant, kFilter);
    write(plls.base + kSimPllP, 6424);
    write(plls.base + kSimPllI, 4488);
    const uint32_t pll1 = plls.base + plls.stride;
    write(pll1 + kSimPllP, 0);
    write(pll1 + kSimPllI, 0);
    now += std::chrono::milliseconds(10);
    sim->tick(now);
    sim->takeInTransfers();
    write(plls.base + kSimPllEnable, 1);
    write(pll1 + kSimPllEnable, 1);
    // The loops start at the next tick.
    const double started = static_cast<double>((now + std::chrono::milliseconds(10) - epoch) /
                                               std::chrono::nanoseconds(1)) *
                           1e-9;
    std::vector<test::InBlock> blocks;
    for (int i = 0; i < 6; ++i) {
        now += std::chrono::milliseconds(10);
        sim->tick(now);
        std::vector<test::InPacket> packets;
        for (const auto& t : sim->takeInTransfers()) {
            ASSERT_EQ(test::decodeTransfer(t, packets), "");
        }
        for (test::InBlock& b : test::joinBlocks(packets)) {
            blocks.push_back(std::move(b));
        }
    }

    constexpr double kHzPerStep = 210e6 / 281474976710656.0;
    constexpr double kSamplePeriod = 4 * 114 / 210e6;
    const auto word64 = [](const test::InBlock& b) {
        return test::le(b.data, 0, 4) | uint64_t{test::le(b.data, 4, 4)} << 32;
    };
    struct Pushed {
        double after = 0.0, before = 0.0;  // the samples around it (s)
        uint64_t word = 0;
        std::optional<uint64_t> next;  // the frequency word of the sample after it
    };
    std::vector<Pushed> frequencies, deltas;
    int standing = 0;
    double last = 0.0;
    for (const test::InBlock& b : blocks) {
        if (b.address == samples.base && b.data.size() == 40) {
            last = static_cast<double>(word64(b) & 0xFFFFFFFFFFFFull) / 210e6;
            const uint64_t word =
                (test::le(b.data, 24, 4) | uint64_t{test::le(b.data, 28, 4)} << 32) &
                ((uint64_t{1} << 47) - 1);
            for (std::vector<Pushed>* pushed : {&frequencies, &deltas}) {
                if (!pushed->empty() && !pushed->back().next) {
                    pushed->back().before = last;
                    pushed->back().next = word;
                }
            }
        } else if (b.address == oscs.base) {
            frequencies.push_back({.after = last, .word = word64(b)});
        } else if (b.address == plls.base + kSimPllFreqDelta) {
            deltas.push_back({.after = last, .word = word64(b)});
        } else if (b.address == oscs.base + oscs.stride || b.address == pll1 + kSimPllFreqDelta) {
            ++standing;
        }
    }
    int inFirst10Ms = 0;
    for (std::size_t k = 0; k < frequencies.size(); ++k) {
        const Pushed& p = frequencies[k];
        ASSERT_TRUE(p.next) << k;
        EXPECT_EQ(*p.next, p.word) << k;
        if (k > 0) {
            EXPECT_GE(p.before - frequencies[k - 1].after, 1e-3 - 2 * kSamplePeriod) << k;
        }
        if (p.after < started + 10e-3) {
            ++inFirst10Ms;
        }
    }
    ASSERT_EQ(deltas.size(), frequencies.size());
    for (std::size_t k = 0; k < deltas.size(); ++k) {
        const auto shift = static_cast<double>(static_cast<int64_t>(deltas[k].word << 16) >> 16);
        EXPECT_NEAR(shift * kHzPerStep, static_cast<double>(frequencies[k].word) * kHzPerStep - 1e6,
                    1e-3)
            << k;
    }
    EXPECT_GE(inFirst10Ms, 8);
    // From its centre (sent when it starts) to the signal's frequency.
    const auto offLock = [&](std::size_t k) {
        return std::fabs(static_cast<double>(frequencies[k].word) * kHzPerStep - 1000500.0);
    };
    EXPECT_NEAR(offLock(0), 500.0, 1.0);
    EXPECT_LT(offLock(inFirst10Ms - 1), 50.0);
    EXPECT_LT(offLock(frequencies.size() - 1), 0.01);
    EXPECT_EQ(standing, 2);
    // Locked (from 30 ms on) the oscillator does not stand still: its input's noise and the
    // mixer's sum-frequency product through the filter move it by fractions of a mHz, and its
    // words keep going out at nearly every take, about once a millisecond.
    int locked = 0;
    for (std::size_t k = 1; k < frequencies.size(); ++k) {
        if (frequencies[k].after > started + 30e-3) {
            ++locked;
            EXPECT_LT(offLock(k), 1e-3) << k;
            EXPECT_NE(frequencies[k].word, frequencies[k - 1].word) << k;
        }
    }
    EXPECT_GE(locked, 18);  // of the last 20 ms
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
