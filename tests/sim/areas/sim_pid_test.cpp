// The simulated PID controllers: the pure controller-and-plant model, and the area that runs
// it on the instrument's registers once the host writes the update register.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <complex>
#include <map>
#include <optional>
#include <random>

#include "sim/areas/sim_auxin_area.h"
#include "sim/areas/sim_auxout_area.h"
#include "sim/areas/sim_demod_sample_area.h"
#include "sim/areas/sim_pid_area.h"
#include "sim/in_stream_decoder.h"
#include "sim/models/sim_demod_filter.h"
#include "sim/models/sim_pid_model.h"
#include "sim/sim_standard_areas.h"

namespace trlab {
namespace {

using std::chrono::milliseconds;
using test::InBlock;
using test::le;

// Runs a controller against the lag plant for `seconds`; the last step.
SimPidStep runLoop(const SimPidSettings& settings, double seconds, double tau = 0.005,
                   double dt = 0.001) {
    SimPidLoopState state;
    double seen = 0.0;
    SimPidStep step;
    for (int n = 0; n < static_cast<int>(seconds / dt); ++n) {
        step = simPidStep(settings, state, seen, dt);
        seen = simPidPlant(seen, step.output, dt, tau);
    }
    return step;
}

TEST(SimPidModel, LoopsSettleWhereTheirGainsSay) {
    struct Case {
        const char* what;
        SimPidSettings settings;
        double error;   // after 1 s
        double output;
    };
    const Case cases[] = {
        // P alone leaves an offset: in = (center + P sp) / (1 + P).
        {"P only", {.p = 1.0, .setpoint = 1.0, .range = 5.0}, 0.5, 0.5},
        {"PI", {.p = 0.5, .i = 50.0, .setpoint = 1.0, .range = 5.0}, 0.0, 1.0},
        {"PID", {.p = 0.5, .i = 50.0, .d = 0.0005, .setpoint = -2.0, .range = 5.0}, 0.0, -2.0},
        {"centered", {.i = 20.0, .setpoint = 3.0, .center = 2.0, .range = 5.0}, 0.0, 3.0},
        // The output cannot leave center +- range: the error stays.
        {"limited", {.p = 1.0, .i = 50.0, .setpoint = 4.0, .range = 1.5}, 2.5, 1.5},
    };
    for (const Case& c : cases) {
        const SimPidStep step = runLoop(c.settings, 1.0);
        EXPECT_NEAR(step.error, c.error, 1e-3) << c.what;
        EXPECT_NEAR(step.output, c.output, 1e-3) << c.what;
    }
}

TEST(SimPidModel, IntegralDoesNotWindUpAtTheLimit) {
    SimPidSettings settings{.i = 100.0, .setpoint = 10.0, .range = 1.0};
    SimPidLoopState state;
    for (int n = 0; n < 10000; ++n) {
        simPidStep(settings, state, 0.0, 0.001);
    }
    EXPECT_EQ(state.integral, 1.0);
    // Once the set-point is reachable the output leaves the limit at once.
    settings.setpoint = -10.0;
    EXPECT_LT(simPidStep(settings, state, 0.0, 0.001).shift, 1.0);
    EXPECT_EQ(simPidPlant(1.0, 3.0, 0.001, 0.0), 3.0);
}

TEST(SimPidModel, DemodulatorInputsReadWhatTheDemodulatorsShow) {
    const std::complex<double> own(0.3, 0.4), next(-0.6, 0.8);
    const double cases[][2] = {
        {0, 0.3},  {1, 0.4},  {2, 0.5},  {3, 53.13010235415598},
        {7, 0.5},  {8, -0.9}, {9, std::abs(next - own)}, {5, 0.0},
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(simPidDemodInput(static_cast<uint32_t>(c[0]), own, next), c[1], 1e-12)
            << c[0];
    }
    // AM with depth 0.6: each sideband carries 0.3 of the carrier, whatever their phases.
    EXPECT_NEAR(simModulationIndex({1.0, 0.0}, std::polar(0.3, 1.0), std::polar(0.3, -2.0)), 0.6,
                1e-12);
    EXPECT_EQ(simModulationIndex(0.0, 0.3, 0.3), 0.0);
    // V rms on an output range: 0.5 V rms on 1 V is 0.707 of full scale; beyond it, limited.
    EXPECT_EQ(simMixerAmplitudeWord(0.5, 1.0), std::lround(131071 * std::sqrt(0.5)));
    EXPECT_EQ(simMixerAmplitudeWord(-5.0, 1.0), -131071);
    EXPECT_EQ(simMixerAmplitudeWord(0.05, 0.1), std::lround(131071 * std::sqrt(0.5)));
    EXPECT_EQ(simMixerAmplitudeWord(std::nan(""), 1.0), 0);
}

class SimPidAreaTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sim->tick(now);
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
    void writeFloat(uint32_t address, float value) {
        write(address, std::bit_cast<uint32_t>(value));
    }
    std::vector<InBlock> received() {
        std::vector<test::InPacket> packets;
        for (const auto& t : sim->takeInTransfers()) {
            EXPECT_EQ(test::decodeTransfer(t, packets), "");
        }
        return test::joinBlocks(packets);
    }
    // The last float pushed at `address` by the blocks of `blocks`, NaN if none.
    static double lastFloat(const std::vector<InBlock>& blocks, uint32_t address) {
        double value = std::nan("");
        for (const InBlock& b : blocks) {
            if (b.address == address) {
                value = std::bit_cast<float>(static_cast<uint32_t>(le(b.data, 0, 4)));
            }
        }
        return value;
    }
    std::vector<InBlock> runFor(milliseconds span) {
        std::vector<InBlock> all;
        for (auto end = now + span; now < end;) {
            now += milliseconds(10);
            sim->tick(now);
            for (InBlock& b : received()) {
                all.push_back(std::move(b));
            }
        }
        return all;
    }
    // PID 0: auxiliary output 0 read back, driving auxiliary output 0 (manual mode).
    void configure(uint32_t enable) {
        writeFloat(pid + 4, 0.5f);
        writeFloat(pid + 8, 50.0f);
        writeFloat(pid + 12, 0.0f);
        writeFloat(pid + 20, 1.0f);
        writeFloat(pid + 24, 0.0f);
        writeFloat(pid + 28, 5.0f);
        write(pid, enable << 31 | 3u << 8 | 5u);
    }

    uint32_t readWord(uint32_t address) {
        std::vector<uint8_t> word(4);
        sim->withArea("pids",
                      [&](SimArea&, SimAreaContext& ctx) { ctx.store().read(address, word); });
        return static_cast<uint32_t>(le(word, 0, 4));
    }
    double oscillatorHz(uint32_t n) {
        const uint32_t at = osc.base + n * osc.stride;
        return static_cast<double>(readWord(at) | uint64_t{readWord(at + 4)} << 32) *
               (210e6 / 281474976710656.0);
    }
    void setOscillatorHz(uint32_t n, double hz) {
        const auto word = static_cast<uint64_t>(std::llround(hz / (210e6 / 281474976710656.0)));
        write(osc.base + n * osc.stride, static_cast<uint32_t>(word));
        write(osc.base + n * osc.stride + 4, static_cast<uint32_t>(word >> 32));
    }
    // The filter word of a time constant of about 1 ms (coarse range, mantissa 142).
    static constexpr uint32_t kOneMillisecond = 0x20000u | 142u;

    std::chrono::steady_clock::time_point now =
        std::chrono::steady_clock::now() + std::chrono::hours(1);
    std::shared_ptr<SimInstrument> sim = SimMakeInstrument({});
    SimFeatureLayout layout = SimFeatureLayout::make(SimFeatureProfile::kDefault);
    SimFeatureRange common = *layout.range(kSimFeaturePids, 0);
    uint32_t pid = layout.range(kSimFeaturePids, 1)->base;
    SimFeatureRange aux = *layout.range(kSimFeatureAuxOuts, 0);
    SimFeatureRange osc = *layout.range(kSimFeatureOscs, 0);
    SimFeatureRange demods = *layout.range(kSimFeatureDemods, 0);
    SimFeatureRange outputs = *layout.range(kSimFeatureSigOuts, 0);
    SimFeatureRange mixer = *layout.range(kSimFeatureSigOuts, 1);

    // PID 0 on demodulator 0's R, set-point 0.3 V rms, I 100, driving output 0's mixer
    // channel 0 between 0 and 0.7 V rms; enabled with the PIDs' common switch.
    void startPidOnRAtThreeTenthsVolt() {
        writeFloat(pid + 4, 0.0f);
        writeFloat(pid + 8, 100.0f);
        writeFloat(pid + 12, 0.0f);
        writeFloat(pid + 20, 0.3f);  // V rms
        writeFloat(pid + 24, 0.0f);
        writeFloat(pid + 28, 0.7f);
        write(pid, 1u << 31 | 0u << 12 | 0u << 8 | 0u << 4 | 2u);
        write(common.base, 1);
    }
};

// Signal output 0 is looped to input 0: a PID on demodulator 0's R driving the output's mixer
// channel 0 (in V rms) closes its loop through the cable and settles R on the set-point.
TEST_F(SimPidAreaTest, PidOnRDrivingTheLoopedOutputSettlesOnTheSetPoint) {
    write(outputs.base, 1);      // output 0 on, 1 V range
    write(mixer.base, 1);        // mixer channel 0 on
    write(demods.base + 8, kOneMillisecond);
    startPidOnRAtThreeTenthsVolt();
    const auto blocks = runFor(milliseconds(500));
    EXPECT_NEAR(lastFloat(blocks, pid + 16), 0.0, 1e-3);
    EXPECT_NEAR(lastFloat(blocks, pid + 32), 0.3, 1e-3);
    // The amplitude gives 0.3 V rms: 0.424 of the 1 V range, pushed as the host reads it.
    const double amplitude = static_cast<int32_t>(readWord(mixer.base + 4)) / 131071.0;
    EXPECT_NEAR(amplitude, 0.3 * std::sqrt(2.0), 2e-3);
    bool pushed = false;
    for (const InBlock& b : blocks) {
        pushed = pushed || b.address == mixer.base + 4;
    }
    EXPECT_TRUE(pushed);
}

// What a PID drives is one wire: demodulators 1 and 2 look at the looped output as
// demodulator 0, which the PID reads, does (same input, oscillator and filter), each streaming at
// its own rate, none in step with the PID's 1 ms updates. Each sees every update at its time,
// so where their samples fall at the same time they agree, while R moves with the PID.
TEST_F(SimPidAreaTest, EveryDemodulatorSeesEachUpdateOfTheOutputAtItsTime) {
    const SimFeatureRange samples = *layout.range(kSimFeatureDemods, 1);
    write(outputs.base, 1);                          // output 0 on, 1 V range
    write(mixer.base, 1);                            // mixer channel 0 on
    const uint32_t dividers[3] = {600, 1200, 2400};  // every 4th, 2nd and 1st sample meet
    for (uint32_t n = 0; n < 3; ++n) {
        write(demods.base + n * demods.stride + 0, 0);  // signal input 0: the looped output
        write(demods.base + n * demods.stride + 8, kOneMillisecond);
        write(demods.base + n * demods.stride + 16, 0);  // oscillator 0
        write(demods.base + n * demods.stride + 12, dividers[n]);
    }
    runFor(milliseconds(20));  // every demodulator takes its settings before the PID starts
    startPidOnRAtThreeTenthsVolt();

    // Each demodulator's samples by time stamp.
    std::map<uint64_t, std::complex<double>> seen[3];
    for (const InBlock& b : runFor(milliseconds(100))) {
        if (b.address < samples.base || b.address >= samples.end() || b.data.size() != 40) {
            continue;
        }
        const uint32_t n = (b.address - samples.base) / samples.stride / 2;
        const uint64_t stamp = le(b.data, 0, 4) | uint64_t{le(b.data, 4, 2)} << 32;
        const auto x = static_cast<int64_t>(le(b.data, 8, 4) | uint64_t{le(b.data, 12, 4)} << 32);
        const auto y = static_cast<int64_t>(le(b.data, 16, 4) | uint64_t{le(b.data, 20, 4)} << 32);
        if (n < 3) {
            seen[n][stamp] = {static_cast<double>(x), static_cast<double>(y)};
        }
    }
    int compared = 0;
    double lowest = 1e300, highest = 0.0;
    for (const auto& [stamp, z] : seen[2]) {
        for (uint32_t n = 0; n < 2; ++n) {
            const auto other = seen[n].find(stamp);
            ASSERT_NE(other, seen[n].end()) << stamp;
            EXPECT_NEAR(std::abs(other->second - z), 0.0, 1e-9 * std::abs(z) + 1e3)
                << "demodulator " << n << " at " << stamp;
        }
        lowest = std::min(lowest, std::abs(z));
        highest = std::max(highest, std::abs(z));
        ++compared;
    }
    EXPECT_GT(compared, 60);
    // R rose with the PID all the while.
    EXPECT_GT(highest, 2.0 * lowest);
}

// The same with ticks that fall between the updates (10.38 ms) and two demodulators at the top
// rates, more than the instrument's IN window takes in a tick: a host that takes what comes
// between ticks stays behind within each tick, and the samples wait in the FIFO. Still every
// demodulator sees each update at its time: they agree sample for sample, and the output's
// steps come 1 ms apart across the ticks.
TEST_F(SimPidAreaTest, UpdatesKeepTheirPeriodAcrossTicksWhileSamplesWait) {
    const SimFeatureRange samples = *layout.range(kSimFeatureDemods, 1);
    sim->setInWindow(128u << 10);
    write(outputs.base, 1);  // output 0 on, 1 V range
    write(mixer.base, 1);    // mixer channel 0 on
    // Half the top sample rate: the 2f product lands on every sample of demodulator 0 alike.
    setOscillatorHz(0, 210e6 / 114 / 2);
    for (uint32_t n = 0; n < 2; ++n) {
        write(demods.base + n * demods.stride + 0, 0);  // the looped output
        write(demods.base + n * demods.stride + 8, 0x20000u | 100000u);  // about 1 us
        write(demods.base + n * demods.stride + 16, 0);
        write(demods.base + n * demods.stride + 12, n + 1);  // 1.84 and 0.92 MSa/s
    }
    std::map<uint64_t, double> seen[2];  // X (V) by time stamp
    const auto tick = [&] {
        now += std::chrono::microseconds(10380);
        sim->tick(now);
        std::vector<test::InPacket> packets;
        std::vector<uint8_t> transfer;
        while (sim->takeInTransfer(transfer)) {
            ASSERT_EQ(test::decodeTransfer(transfer, packets), "");
            sim->inTransfersHandled(1);
        }
        for (const InBlock& b : test::joinBlocks(packets)) {
            if (b.address >= samples.base && b.address < samples.end() && b.data.size() == 40) {
                const uint32_t n = (b.address - samples.base) / samples.stride / 2;
                const uint64_t stamp = le(b.data, 0, 4) | uint64_t{le(b.data, 4, 2)} << 32;
                const auto x =
                    static_cast<int64_t>(le(b.data, 8, 4) | uint64_t{le(b.data, 12, 4)} << 32);
                seen[n][stamp] = static_cast<double>(x) * 128.0 / 57.0 * 0x1p-63;
            }
        }
    };
    for (int i = 0; i < 2; ++i) {
        tick();
    }
    // An integrator towards a set-point it cannot reach: a like step at every update.
    writeFloat(pid + 4, 0.0f);
    writeFloat(pid + 8, 1.0f);
    writeFloat(pid + 12, 0.0f);
    writeFloat(pid + 20, 5.0f);
    writeFloat(pid + 24, 0.0f);
    writeFloat(pid + 28, 0.7f);
    write(pid, 1u << 31 | 2u);
    write(common.base, 1);
    seen[0].clear();
    seen[1].clear();
    for (int i = 0; i < 7; ++i) {
        tick();
    }
    ASSERT_GT(seen[1].size(), 40000u);
    int compared = 0;
    for (const auto& [stamp, x] : seen[1]) {
        const auto other = seen[0].find(stamp);
        ASSERT_NE(other, seen[0].end()) << stamp;
        ASSERT_NEAR(other->second, x, 1e-12) << stamp;
        ++compared;
    }
    EXPECT_EQ(compared, static_cast<int>(seen[1].size()));
    // Where demodulator 0's X jumps (by a quarter of a step over 20 samples, 11 us): one step
    // per update.
    std::vector<uint64_t> steps;
    const std::vector<std::pair<uint64_t, double>> x(seen[0].begin(), seen[0].end());
    for (std::size_t k = 20; k < x.size(); ++k) {
        if (std::fabs(x[k].second - x[k - 20].second) > 1e-3 &&
            (steps.empty() || x[k].first - steps.back() > 42000)) {
            steps.push_back(x[k].first);
        }
    }
    ASSERT_GT(steps.size(), 40u);
    for (std::size_t k = 1; k < steps.size(); ++k) {
        EXPECT_NEAR(static_cast<double>(steps[k] - steps[k - 1]), 210000.0, 3 * 114.0) << k;
    }
}

// Signal input 1 carries the 1 V test signal at 1 MHz; oscillator 1, 5 Hz off, is demodulator
// 1's reference. A PID on that demodulator's theta driving the oscillator (negative gains:
// a phase that runs ahead means the oscillator is too slow) pulls it onto the signal's
// frequency and holds the phase at the set-point.
TEST_F(SimPidAreaTest, PidOnThetaLocksAnOscillatorToTheSignal) {
    const uint32_t demod1 = demods.base + demods.stride;
    write(demod1 + 0, 1);  // signal input 1
    write(demod1 + 8, kOneMillisecond);
    write(demod1 + 4, 0);  // one filter stage
    setOscillatorHz(1, 1e6 + 5.0);
    writeFloat(pid + 4, -0.2f);    // Hz per degree
    writeFloat(pid + 8, -2.0f);    // Hz per degree and second
    writeFloat(pid + 12, 0.0f);
    writeFloat(pid + 20, 30.0f);   // degrees
    writeFloat(pid + 24, 1000005.0f);
    writeFloat(pid + 28, 50.0f);
    write(pid, 1u << 31 | 1u << 12 | 2u << 8 | 1u << 4 | 3u);
    write(common.base, 1);
    const auto blocks = runFor(milliseconds(3000));
    EXPECT_NEAR(lastFloat(blocks, pid + 16), 0.0, 0.05);
    EXPECT_NEAR(oscillatorHz(1), 1e6, 1e-3);
}

// Each input reads what the instrument shows there: with no gains the output stays at CENTER
// and ERROR = SETPOINT - input.
TEST_F(SimPidAreaTest, InputsReadWhatTheInstrumentShows) {
    write(demods.base + demods.stride, 1);  // demodulator 1 on signal input 1 (the test signal)
    write(demods.base + demods.stride + 8, kOneMillisecond);
    setOscillatorHz(2, 1234.5);
    sim->withArea("auxins", [&](SimArea& a, SimAreaContext&) {
        static_cast<SimAuxInArea&>(a).setLevel(0, 1, -2.5);
    });
    const double rms = 1.0 / std::sqrt(2.0);
    struct Case {
        uint32_t type, channel;
        double input;
    };
    const Case cases[] = {
        {0, 1, rms},   {1, 1, 0.0}, {2, 1, rms}, {3, 1, 0.0},
        {9, 0, rms},   // demodulator 0 sees the looped output, which is off
        {4, 1, -2.5},  // the level applied to aux input 0's channel 1
        {10, 2, 1234.5},
    };
    writeFloat(pid + 4, 0.0f);
    writeFloat(pid + 8, 0.0f);
    writeFloat(pid + 12, 0.0f);
    writeFloat(pid + 20, 0.0f);
    for (const Case& c : cases) {
        write(pid, 1u << 31 | 3u << 8 | c.channel << 4 | c.type);
        write(common.base, 1);
        const auto blocks = runFor(milliseconds(200));
        EXPECT_NEAR(-lastFloat(blocks, pid + 16), c.input, 1e-3 * (1 + std::abs(c.input)))
            << c.type << "/" << c.channel;
        write(pid, 0);
        write(common.base, 1);
    }
}

TEST_F(SimPidAreaTest, EnabledPidLocksItsOutputOntoTheSetPoint) {
    configure(1);
    // Nothing happens before the update register latches the settings.
    EXPECT_TRUE(std::isnan(lastFloat(runFor(milliseconds(100)), pid + 16)));
    write(common.base, 1);
    const auto early = runFor(milliseconds(20));
    const double firstError = lastFloat(early, pid + 16);
    EXPECT_GT(firstError, 0.3);
    const auto later = runFor(milliseconds(500));
    EXPECT_NEAR(lastFloat(later, pid + 16), 0.0, 2e-3);
    EXPECT_NEAR(lastFloat(later, pid + 32), 1.0, 2e-3);
    // The aux output's value follows, pushed to the host too.
    bool pushed = false;
    for (const InBlock& b : later) {
        pushed = pushed || b.address == aux.base;
    }
    EXPECT_TRUE(pushed);

    // Switched off, the output keeps the PID's value until the host sets the offset, back to
    // the 0 V it had before the PID: the host learns that code too.
    write(pid, 0);
    write(common.base, 1);
    runFor(milliseconds(20));
    write(aux.base + 12, 0);
    const std::vector<InBlock> after = received();
    std::optional<uint64_t> told;
    for (const InBlock& b : after) {
        if (b.address == aux.base) {
            told = le(b.data, 0, 4);
        }
    }
    ASSERT_TRUE(told.has_value());
    EXPECT_EQ(*told, simAuxOutValueCode(0.0));
    EXPECT_EQ(readWord(aux.base), simAuxOutValueCode(0.0));
}

TEST_F(SimPidAreaTest, PidTunesAnOscillatorOntoItsSetPoint) {
    const SimFeatureRange osc = *layout.range(kSimFeatureOscs, 0);
    const uint32_t pid1 = pid + layout.range(kSimFeaturePids, 1)->stride;
    writeFloat(pid1 + 4, 0.5f);
    writeFloat(pid1 + 8, 50.0f);
    writeFloat(pid1 + 12, 0.0f);
    writeFloat(pid1 + 20, 1.5e6f);
    writeFloat(pid1 + 24, 1.0e6f);
    writeFloat(pid1 + 28, 1.0e6f);
    write(pid1, 1u << 31 | 0x1000u | 2u << 8 | 0x10u | 10u);  // oscillator 1 in and out
    write(common.base, 1);
    const auto blocks = runFor(milliseconds(600));
    EXPECT_NEAR(lastFloat(blocks, pid1 + 16), 0.0, 1.0);
    std::vector<uint8_t> word(8);
    sim->withArea("pids", [&](SimArea& a, SimAreaContext& ctx) {
        a.read(ctx, osc.base + osc.stride, word);
    });
    const double hz = static_cast<double>(le(word, 0, 4) | uint64_t{le(word, 4, 4)} << 32) *
                      (210e6 / 281474976710656.0);
    EXPECT_NEAR(hz, 1.5e6, 1.0);
    // The instrument tells the host the frequency it uses, as one 64-bit word, and what it
    // told last is what stays once the PID is off.
    const auto lastPushed = [&](const std::vector<InBlock>& from) {
        std::optional<std::vector<uint8_t>> last;
        for (const InBlock& b : from) {
            if (b.address == osc.base + osc.stride) {
                EXPECT_EQ(b.data.size(), 8u);
                last = b.data;
            }
        }
        return last;
    };
    ASSERT_TRUE(lastPushed(blocks).has_value());
    write(pid1, 0x1000u | 2u << 8 | 0x10u | 10u);  // off
    write(common.base, 1);
    const auto off = runFor(milliseconds(50));
    std::vector<uint8_t> kept(8);
    sim->withArea(
        "pids", [&](SimArea& a, SimAreaContext& ctx) { a.read(ctx, osc.base + osc.stride, kept); });
    const auto told = lastPushed(blocks);
    EXPECT_EQ(lastPushed(off), std::nullopt) << "nothing moves it once the PID is off";
    EXPECT_EQ(*told, std::vector<uint8_t>(word.begin(), word.end()));
    EXPECT_EQ(kept, word);
}

// With the loop cable aux input channels 0 and 1 carry aux outputs 0 and 1.
TEST_F(SimPidAreaTest, AuxInputsCarryTheAuxOutputsThroughTheLoopCable) {
    SimInstrumentOptions looped;
    looped.auxLoop = true;
    sim = SimMakeInstrument(looped);
    sim->tick(now);
    received();
    write(aux.base + aux.stride + 12, 8192);  // aux output 1 at 2.5 V
    writeFloat(pid + 4, 0.0f);
    writeFloat(pid + 8, 0.0f);
    writeFloat(pid + 12, 0.0f);
    writeFloat(pid + 20, 0.0f);
    write(pid, 1u << 31 | 3u << 8 | 1u << 4 | 4u);
    write(common.base, 1);
    EXPECT_NEAR(lastFloat(runFor(milliseconds(100)), pid + 16), -2.5, 1e-3);
}

TEST_F(SimPidAreaTest, RateWordAndDisabledPidsStayQuiet) {
    std::vector<uint8_t> rate(4);
    sim->withArea("pids", [&](SimArea& a, SimAreaContext& ctx) {
        a.read(ctx, common.base + 4, rate);
    });
    EXPECT_EQ(le(rate, 0, 4), kSimPidRateWord);
    configure(0);
    write(common.base, 1);
    write(common.base + 4, 7);  // the rate word is the instrument's own
    EXPECT_TRUE(std::isnan(lastFloat(runFor(milliseconds(100)), pid + 16)));
    sim->withArea("pids", [&](SimArea& a, SimAreaContext& ctx) {
        a.read(ctx, common.base + 4, rate);
        EXPECT_EQ(static_cast<SimPidArea&>(a).updates(), 1u);
    });
    EXPECT_EQ(le(rate, 0, 4), kSimPidRateWord);
}

// The update count: an integrator fed a constant error moves its shift at every update, and
// each change is pushed. 10 ms ticks carry ten updates each, 1000 a second as RATE says.
TEST_F(SimPidAreaTest, RunsAtTheRateItsRateWordGivesAndPushesEveryUpdate) {
    sim->withArea("auxins", [&](SimArea& a, SimAreaContext&) {
        static_cast<SimAuxInArea&>(a).setLevel(0, 0, 0.0);
    });
    writeFloat(pid + 4, 0.0f);
    writeFloat(pid + 8, 1.0f);  // 1 V of shift per volt of error and second
    writeFloat(pid + 12, 0.0f);
    writeFloat(pid + 20, 1.0f);
    writeFloat(pid + 24, 0.0f);
    writeFloat(pid + 28, 10.0f);
    write(pid, 1u << 31 | 1u << 12 | 3u << 8 | 4u);  // aux input channel 0 driving aux output 1
    write(common.base, 1);
    std::vector<double> shifts;
    for (const InBlock& b : runFor(milliseconds(1000))) {
        if (b.address == pid + 32) {
            shifts.push_back(std::bit_cast<float>(static_cast<uint32_t>(le(b.data, 0, 4))));
        }
    }
    EXPECT_NEAR(static_cast<double>(shifts.size()), 1000.0, 1.0);
    ASSERT_FALSE(shifts.empty());
    EXPECT_NEAR(shifts.back(), 1.0, 2e-3);
    EXPECT_NEAR(shifts[1] - shifts[0], 1e-3, 1e-6);
}

// R of a 1 kHz demodulator (order 2, 2 ms) of the looped output, a PI controller (P 2, I 100,
// output 0.3 +- 0.3 V rms) driving the output's amplitude towards 0.3 V rms: stable when the
// controller updates every millisecond, a swing when it updates every 10 ms. `period` s between
// updates; R at each update over `seconds`.
std::vector<double> referenceLoop(double period, double seconds) {
    const SimPidSettings settings{
        .p = 2.0, .i = 100.0, .setpoint = 0.3, .center = 0.3, .range = 0.3};
    SimPidLoopState state;
    std::mt19937_64 random(1);
    const SimFilterSettings filter{2, 0.002};
    SimDemodFilter demod({{.amplitude = 0.0}}, filter, 0.0, random);
    std::vector<double> r;
    for (int n = 0; n < static_cast<int>(seconds / period); ++n) {
        const std::complex<double> z = demod.advance(period, random);
        r.push_back(std::abs(z));
        const SimPidStep step = simPidStep(settings, state, std::abs(z), period);
        demod.change({{.amplitude = step.output}}, filter, true);
    }
    return r;
}

double swingOver(const std::vector<double>& r, std::size_t from) {
    const auto [lo, hi] =
        std::minmax_element(r.begin() + static_cast<std::ptrdiff_t>(from), r.end());
    return *hi - *lo;
}

TEST_F(SimPidAreaTest, ALoopThatNeedsTheFullRateSettles) {
    // The same loop updated every 10 ms keeps swinging: the rate is what makes it stable.
    const std::vector<double> slow = referenceLoop(0.01, 1.0);
    EXPECT_GT(swingOver(slow, slow.size() / 2), 0.2);
    const std::vector<double> fast = referenceLoop(0.001, 1.0);
    EXPECT_LT(swingOver(fast, fast.size() / 2), 1e-3);

    write(outputs.base, 1);  // output 0 on, 1 V range
    write(mixer.base, 1);
    const auto word = static_cast<uint64_t>(std::llround(1000.0 / (210e6 / 281474976710656.0)));
    write(osc.base, static_cast<uint32_t>(word));
    write(osc.base + 4, static_cast<uint32_t>(word >> 32));
    write(demods.base + 4, 1);        // order 2
    write(demods.base + 8, 0x20047);  // about 2 ms
    writeFloat(pid + 4, 2.0f);
    writeFloat(pid + 8, 100.0f);
    writeFloat(pid + 12, 0.0f);
    writeFloat(pid + 20, 0.3f);
    writeFloat(pid + 24, 0.3f);
    writeFloat(pid + 28, 0.3f);  // the output between 0 and 0.6 V rms
    write(pid, 1u << 31 | 0u << 12 | 0u << 8 | 0u << 4 | 2u);
    write(common.base, 1);
    std::vector<double> r;
    for (int n = 0; n < 100; ++n) {
        runFor(milliseconds(10));
        sim->withArea("demod-samples", [&](SimArea& a, SimAreaContext& ctx) {
            r.push_back(
                std::abs(static_cast<SimDemodSampleArea&>(a).filteredAt(ctx.store(), 0, now)));
        });
    }
    // Settled within half a second, and on the way there it follows the 1 kHz loop.
    EXPECT_LT(swingOver(r, r.size() / 2), 5e-3);
    EXPECT_NEAR(r.back(), 0.3, 3e-3);
    for (std::size_t n = 0; n < r.size(); n += 5) {
        EXPECT_NEAR(r[n], fast[10 * n + 9], 0.03) << n;
    }
}

}  // namespace
}  // namespace trlab
