// The instrument's signal outputs and scopes in process, with the clock set by the test:
// output 0 seen by input 0's demodulator and converter through the loop cable (a square wave
// as the square wave it is, on every range; an output clipped at its range exactly when its
// clip flag says so), and scope windows of the input with their time base, trigger and
// hold-off.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "sim/areas/sim_demod_sample_area.h"
#include "sim/areas/sim_scope_area.h"
#include "sim/in_stream_decoder.h"
#include "sim/sim_standard_areas.h"

namespace trlab {
namespace {

using std::chrono::milliseconds;
using test::InBlock;

class SimSignalOutputs : public ::testing::Test {
  protected:
    void SetUp() override {
        sim->tick(t0);
        received();
    }
    void write(uint32_t address, uint32_t word) {
        std::vector<uint8_t> out;
        for (uint32_t v : {0x00005A47u, 4u | 1u, address, word}) {
            for (int i = 0; i < 4; ++i) {
                out.push_back(static_cast<uint8_t>(v >> (8 * i)));
            }
        }
        sim->outData(out);
    }
    std::vector<InBlock> received() {
        std::vector<test::InPacket> packets;
        for (const auto& t : sim->takeInTransfers()) {
            EXPECT_EQ(test::decodeTransfer(t, packets), "");
        }
        return test::joinBlocks(packets);
    }
    std::vector<std::vector<int16_t>> windows() {
        std::vector<std::vector<int16_t>> found;
        for (const InBlock& b : received()) {
            if (b.address == scopeWindows.base) {
                std::vector<int16_t> samples(b.data.size() / 2);
                std::memcpy(samples.data(), b.data.data(), 2 * samples.size());
                found.push_back(std::move(samples));
            }
        }
        return found;
    }
    // Output 0 on in the 1 V range, mixer channel 0 at `amplitude` of it.
    void switchOutputOn(double amplitude) {
        write(outputs.base + 8, 2);
        write(mixer.base + 4, static_cast<uint32_t>(std::lround(amplitude * 131071)));
        write(mixer.base, 1);
        write(outputs.base, 1);
    }

    // Runs the clock on by `span` in ticks of 10 ms; the last status block pushed meanwhile.
    struct Status {
        uint32_t flags = 0;
        int8_t min = 0, max = 0;
    };
    Status runFor(milliseconds span) {
        Status last;
        for (const auto end = now + span; now < end;) {
            now += milliseconds(10);
            sim->tick(now);
            for (const InBlock& b : received()) {
                if (b.address == status.base && b.data.size() >= 20) {
                    std::memcpy(&last.flags, b.data.data() + 8, 4);
                    last.min = static_cast<int8_t>(b.data[16]);
                    last.max = static_cast<int8_t>(b.data[17]);
                }
            }
        }
        return last;
    }
    // What demodulator 0 reads now, V rms.
    double demod0R() {
        double r = 0.0;
        sim->withArea("demod-samples", [&](SimArea& area, SimAreaContext& ctx) {
            r = std::abs(static_cast<SimDemodSampleArea&>(area).filteredAt(ctx.store(), 0, now));
        });
        return r;
    }
    // Oscillator 0 at 1 kHz; demodulator 0 on it, order 4, about 10 ms.
    void tuneDemodulator0() {
        const auto word = static_cast<uint64_t>(std::llround(1000.0 / (210e6 / 0x1p48)));
        write(oscillators.base, static_cast<uint32_t>(word));
        write(oscillators.base + 4, static_cast<uint32_t>(word >> 32));
        write(demods.base + 4, 3);
        write(demods.base + 8, 0x2000E);
    }

    static constexpr uint32_t kMixerClip0 = 0x10;
    static constexpr uint32_t kInputClip0 = 0x40;

    const std::chrono::steady_clock::time_point t0 =
        std::chrono::steady_clock::now() + std::chrono::hours(1);
    std::shared_ptr<SimInstrument> sim = SimMakeInstrument({});
    SimFeatureLayout layout = SimFeatureLayout::make(SimFeatureProfile::kDefault);
    SimFeatureRange outputs = *layout.range(kSimFeatureSigOuts, 0);
    SimFeatureRange mixer = *layout.range(kSimFeatureSigOuts, 1);
    SimFeatureRange scopes = *layout.range(kSimFeatureScopes, 0);
    SimFeatureRange scopeWindows = *layout.range(kSimFeatureScopes, 1);
    SimFeatureRange demods = *layout.range(kSimFeatureDemods, 0);
    SimFeatureRange oscillators = *layout.range(kSimFeatureOscs, 0);
    SimFeatureRange inputs = *layout.range(kSimFeatureSigIns, 0);
    SimFeatureRange status = *layout.range(kSimFeatureStatus, 0);
    std::chrono::steady_clock::time_point now = t0;
};

// A 0.5 V square wave from output 0 (1 V range) into input 0: R is its fundamental's,
// 4 A / (pi sqrt 2), and the converter's extremes its peak, on a range that holds it and on
// one that clips it (the clipped square wave's).
TEST_F(SimSignalOutputs, ASquareWaveReadsAsTheSquareWaveOnEveryRange) {
    tuneDemodulator0();
    write(outputs.base + 8, 2);
    write(mixer.base + 4, 65536);  // 0.5 of the range
    write(mixer.base, 1u | 4u);    // on, square
    write(outputs.base, 1);
    struct Case {
        uint32_t rangeIndex;
        double range, peak;  // V
        int8_t extreme;
        bool clips;
    };
    const double amplitude = 65536.0 / 131071.0;
    const Case cases[] = {
        {19, 1.0, amplitude, 64, false},  // 0.5 of 1 V: 63.5 of 127
        {29, 2.0, amplitude, 32, false},
        {12, 0.3, 0.3, 127, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.range);
        write(inputs.base, c.rangeIndex);
        const Status seen = runFor(milliseconds(600));
        EXPECT_NEAR(demod0R(), 4.0 * c.peak / (std::numbers::pi * std::numbers::sqrt2), 1e-5);
        EXPECT_EQ(seen.max, c.extreme);
        EXPECT_EQ(seen.min, -c.extreme);
        EXPECT_EQ((seen.flags & kInputClip0) != 0, c.clips);
        EXPECT_EQ(seen.flags & kMixerClip0, 0u);
    }
}

// Output 0 on its 1 V range with an offset of 0.5: a sine of 0.49 stays within the range, one
// of 0.7 reaches beyond it. The clip flag rises exactly when the output clips, and input 0 (on
// its 2 V range) sees the clipped wave: its top at 1 V, R its fundamental.
TEST_F(SimSignalOutputs, TheOutputClipsAtItsRangeExactlyWhenItsClipFlagSaysSo) {
    tuneDemodulator0();
    write(inputs.base, 29);
    write(outputs.base + 8, 2);
    write(outputs.base + 12, 16384);  // offset 0.5 of the range
    write(mixer.base, 1);
    write(outputs.base, 1);
    for (const double amplitude : {0.49, 0.7}) {
        SCOPED_TRACE(amplitude);
        write(mixer.base + 4, static_cast<uint32_t>(std::lround(amplitude * 131071)));
        const double a = std::lround(amplitude * 131071) / 131071.0;
        const Status seen = runFor(milliseconds(600));
        const bool clips = 0.5 + a > 1.0;
        EXPECT_EQ((seen.flags & kMixerClip0) != 0, clips);
        EXPECT_EQ(seen.flags & kInputClip0, 0u);
        EXPECT_EQ(seen.max, std::lround(127.0 * std::min(0.5 + a, 1.0) / 2.0));
        EXPECT_EQ(seen.min, std::lround(127.0 * (0.5 - a) / 2.0));
        // The fundamental of the wave the output gives out, by the midpoint rule.
        double fundamental = 0.0;
        constexpr int kSteps = 100000;
        for (int i = 0; i < kSteps; ++i) {
            const double x = 2.0 * std::numbers::pi * (i + 0.5) / kSteps;
            fundamental += std::min(0.5 + a * std::cos(x), 1.0) * std::cos(x);
        }
        fundamental *= 2.0 / kSteps;
        EXPECT_NEAR(demod0R(), fundamental / std::numbers::sqrt2, 1e-5);
        EXPECT_EQ(clips, fundamental < a - 1e-3);
    }
}

TEST_F(SimSignalOutputs, Input0SeesOutput0ThroughTheLoopCable) {
    switchOutputOn(0.5);
    write(demods.base + 12, 1000);  // demodulator 0 streams, 1842 samples/s
    sim->tick(t0 + milliseconds(100));
    double r = 0.0;
    for (const InBlock& b : received()) {
        if (b.address == layout.range(kSimFeatureDemods, 1)->base) {
            int64_t x = 0;
            int64_t y = 0;
            std::memcpy(&x, b.data.data() + 8, 8);
            std::memcpy(&y, b.data.data() + 16, 8);
            r = std::hypot(static_cast<double>(x), static_cast<double>(y)) /
                (9223372036854775808.0 * 57.0 / 128.0);
        }
    }
    // X and Y count in fractions of input 0's power-on range of 1.2 V.
    EXPECT_NEAR(r * 1.2, 0.5 / std::numbers::sqrt2, 1e-5);
}

TEST_F(SimSignalOutputs, ScopeWindowsFollowTimeBaseTriggerAndHoldoff) {
    switchOutputOn(0.6);
    EXPECT_TRUE(windows().empty());  // the scope is off at power-on
    write(scopes.base + 4, 3);       // 38 ns between samples
    write(scopes.base + 20, 8192);   // a quarter of full scale
    write(scopes.base + 24, 200);    // 200 ms hold-off
    write(scopes.base + 12, 0);      // trigger on input 0, rising
    sim->tick(t0 + milliseconds(10));
    std::vector<std::vector<int16_t>> got = windows();
    ASSERT_EQ(got.size(), 1u);
    const std::vector<int16_t>& w = got[0];
    ASSERT_EQ(w.size(), scopeWindows.stride / 2);
    // The window starts on the rising edge through the level.
    EXPECT_GE(w[0], 8192);
    EXPECT_LT(w[0], 8192 + 8000);
    EXPECT_GT(w[1], w[0]);
    // 1 MHz at 210 MHz / 8: one period every 26.25 samples; peak 0.6 V of the 1.2 V range.
    int high = -32768;
    int crossings = 0;
    for (size_t i = 1; i < w.size(); ++i) {
        high = std::max<int>(high, w[i]);
        crossings += (w[i - 1] < 0) != (w[i] < 0) ? 1 : 0;
    }
    EXPECT_NEAR(high, 0.5 * 32767, 400);
    EXPECT_NEAR(crossings, 2.0 * w.size() / 26.25, 1.0);

    sim->tick(t0 + milliseconds(150));
    EXPECT_TRUE(windows().empty());
    sim->tick(t0 + milliseconds(260));
    EXPECT_EQ(windows().size(), 1u);
    // A level the signal never reaches gives no window.
    write(scopes.base + 20, 30000);
    sim->tick(t0 + milliseconds(600));
    EXPECT_TRUE(windows().empty());
}

// Trigger channels 4..11 are the oscillators' phases: a window of output 0 (whose mixer
// channel 0 plays oscillator 0) triggered on oscillator 0 starts where that phase crosses the
// level: rising through 0 at the wave's peak, through half a turn's half (level 16384) a
// quarter turn later, falling (the phase's wrap) at its trough.
TEST_F(SimSignalOutputs, ScopeTriggersOnAnOscillatorsPhase) {
    switchOutputOn(0.6);
    write(scopes.base, 2);       // record output 0
    write(scopes.base + 4, 0);   // 4.76 ns between samples
    write(scopes.base + 24, 50);
    struct Case {
        uint32_t trigger, edge, level;
        double first;  // the first sample, as a fraction of the output's range
        bool sent;
    };
    const Case cases[] = {
        {4, 1, 0, 0.6, true},
        {4, 1, 16384, 0.0, true},
        {4, 0, 0, -0.6, true},
        {11, 1, 0, 0.0, false},  // oscillator 7: the instrument has four
    };
    auto at = t0;
    for (const Case& c : cases) {
        write(scopes.base + 16, c.edge);
        write(scopes.base + 20, c.level);
        write(scopes.base + 12, c.trigger);
        at += milliseconds(100);
        sim->tick(at);
        const std::vector<std::vector<int16_t>> got = windows();
        ASSERT_EQ(got.size(), c.sent ? 1u : 0u) << c.trigger << " " << c.edge << " " << c.level;
        if (c.sent) {
            EXPECT_NEAR(got[0][0] / 32767.0, c.first, 0.02) << c.edge << " " << c.level;
        }
    }
}

}  // namespace
}  // namespace trlab
