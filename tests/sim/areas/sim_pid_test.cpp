// The simulated PID controllers: the pure controller-and-plant model, and the area that runs
// it on the instrument's registers once the host writes the update register.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "sim/areas/sim_auxout_area.h"
#include "sim/areas/sim_pid_area.h"
#include "sim/in_stream_decoder.h"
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

    std::chrono::steady_clock::time_point now =
        std::chrono::steady_clock::now() + std::chrono::hours(1);
    std::shared_ptr<SimInstrument> sim = SimMakeInstrument({});
    SimFeatureLayout layout = SimFeatureLayout::make(SimFeatureProfile::kDefault);
    SimFeatureRange common = *layout.range(kSimFeaturePids, 0);
    uint32_t pid = layout.range(kSimFeaturePids, 1)->base;
    SimFeatureRange aux = *layout.range(kSimFeatureAuxOuts, 0);
};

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

}  // namespace
}  // namespace trlab
