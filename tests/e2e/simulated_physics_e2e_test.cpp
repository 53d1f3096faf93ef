// The simulated instrument's physics as a client sees it through the veRodove program: the
// demodulator's filter ringing into a step of the looped output, the input's coupling and
// converter in the converter extremes, and the aux loop cable in the aux input's values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "demod_stream_client.h"
#include "device_session_fixture.h"

namespace trlab::e2e {
namespace {

class SimulatedPhysicsE2E : public DeviceSessionE2E {
  protected:
    double number(const std::string& node) { return std::strtod(get(node).c_str(), nullptr); }
    // Waits until `node` reads `value` (within `tolerance`); the last reading in `last`.
    bool reads(const std::string& node, double value, double tolerance, double& last) {
        return waitFor([&]() {
            last = number(node);
            return std::abs(last - value) <= tolerance;
        });
    }
    // Waits until the converter extreme `node` reads `volts` in 1/127 of input 0's range as
    // the range reads then (the server may move the range when the instrument's tables come).
    bool readsVolts(const std::string& node, double volts, double& last) {
        return waitFor([&]() {
            last = number(node);
            const double range = number("sigins/0/range");
            return range > 0.0 &&
                   std::abs(last - std::clamp(std::round(127 * volts / range), -127.0, 127.0)) <= 1;
        });
    }
};

// Output 0 loops into input 0 at 10 kHz; demodulator 0 (order 4, 50 ms) tuned to it streams
// while a second client steps the output's amplitude from 0.1 to 0.5: R rings from one level to
// the other as the filter's step response says, 10 % to 90 % in 4.94 time constants.
TEST_F(SimulatedPhysicsE2E, DemodulatorRingsIntoAStepAsItsFilterSays) {
    ASSERT_NO_FATAL_FAILURE(start("5801"));
    for (const auto& [node, value] :
         std::vector<std::pair<std::string, std::string>>{{"oscs/0/freq", "10000"},
                                                          {"sigins/0/range", "1"},
                                                          {"sigouts/0/range", "1"},
                                                          {"sigouts/0/amplitudes/0", "0.1"},
                                                          {"sigouts/0/enables/0", "1"},
                                                          {"sigouts/0/on", "1"},
                                                          {"demods/0/order", "4"},
                                                          {"demods/0/timeconstant", "0.05"},
                                                          {"demods/0/rate", "2000"},
                                                          {"demods/0/enable", "1"}}) {
        ASSERT_FALSE(set(node, value).empty()) << node;
    }
    const double tau = number("demods/0/timeconstant");
    const double from = 0.1 / std::sqrt(2.0), to = 0.5 / std::sqrt(2.0);
    sendText(client_, "subs " + dev() + "/demods/0/sample\n");
    AsciiSampleReader reader(client_);
    std::vector<QXDemodSample> samples;
    const auto r = [](const QXDemodSample& s) { return std::hypot(s.x, s.y); };
    // Settled on the first level.
    ASSERT_TRUE(waitFor([&]() {
        reader.read(samples, std::chrono::milliseconds(50));
        return samples.size() > 20 && std::abs(r(samples.back()) - from) < 1e-4 * from;
    })) << (samples.empty() ? -1.0 : r(samples.back()));
    samples.clear();

    const int other = connectWhenListening(port_, *server_);
    ASSERT_GE(other, 0);
    std::string greeting;
    ASSERT_TRUE(readUntil(other, "\r\n", greeting));
    sendText(other, dev() + "/sigouts/0/amplitudes/0 0.5\n");
    ASSERT_TRUE(waitFor([&]() {
        reader.read(samples, std::chrono::milliseconds(50));
        return !samples.empty() && r(samples.back()) > from + 0.999 * (to - from);
    })) << (samples.empty() ? -1.0 : r(samples.back()));
    ::close(other);

    double at10 = -1.0, at90 = -1.0;
    for (const QXDemodSample& s : samples) {
        const double share = (r(s) - from) / (to - from);
        const double t = static_cast<double>(s.timeStamp) / kDeviceClockHz;
        if (at10 < 0.0 && share >= 0.1) {
            at10 = t;
        }
        if (at90 < 0.0 && share >= 0.9) {
            at90 = t;
        }
    }
    ASSERT_GT(at10, 0.0);
    // 1 - e^-x (1 + x + x^2/2 + x^3/6) is 0.1 at x = 1.745 and 0.9 at x = 6.681.
    EXPECT_NEAR((at90 - at10) / tau, 6.681 - 1.745, 0.05);
    EXPECT_NEAR(r(samples.back()), to, 0.002 * to);
}

// Output 0 gives 0.3 V at 10 kHz on 0.5 V of DC into input 0 (1 V range): DC coupling shows
// the lifted wave in the converter's extremes, AC coupling centres it, and a DC level beyond the
// range reads at full scale.
TEST_F(SimulatedPhysicsE2E, CouplingAndTheConverterShowInTheExtremes) {
    ASSERT_NO_FATAL_FAILURE(start("5802"));
    for (const auto& [node, value] :
         std::vector<std::pair<std::string, std::string>>{{"oscs/0/freq", "10000"},
                                                          {"sigins/0/range", "1"},
                                                          {"sigouts/0/range", "1"},
                                                          {"sigouts/0/offset", "0.5"},
                                                          {"sigouts/0/amplitudes/0", "0.3"},
                                                          {"sigouts/0/enables/0", "1"},
                                                          {"sigouts/0/on", "1"}}) {
        ASSERT_FALSE(set(node, value).empty()) << node;
    }
    double low = 0.0, high = 0.0;
    EXPECT_TRUE(readsVolts("status/adc0min", 0.2, low)) << low;
    EXPECT_TRUE(readsVolts("status/adc0max", 0.8, high)) << high;

    ASSERT_EQ(set("sigins/0/ac", "1"), "1");
    EXPECT_TRUE(readsVolts("status/adc0max", 0.3, high)) << high;
    EXPECT_TRUE(readsVolts("status/adc0min", -0.3, low)) << low;

    ASSERT_EQ(set("sigins/0/ac", "0"), "0");
    ASSERT_FALSE(set("sigouts/0/enables/0", "0").empty());
    ASSERT_FALSE(set("sigouts/0/offset", "1").empty());
    ASSERT_FALSE(set("sigins/0/range", "0.5").empty());
    // 1 V DC on the 0.5 V range: the converter reads its full scale, no more.
    EXPECT_TRUE(reads("status/adc0min", 127, 0, low)) << low;
    EXPECT_TRUE(reads("status/adc0max", 127, 0, high)) << high;
    EXPECT_LE(number("sigins/0/range"), 0.5);
}

// With the loop cable aux input 0's channels read aux outputs 0 and 1, not the level applied
// from outside, in the values the server derives from the aux input's samples: from the
// start, without a sample rate asked of the instrument.
TEST_F(SimulatedPhysicsE2E, TheAuxLoopReachesTheAuxInputsValues) {
    ASSERT_NO_FATAL_FAILURE(start("5803", {"--aux-loop"}));
    ASSERT_EQ(simControl(control_, "auxlevel " + sim() + " 0 0 7"), "OK\n");
    ASSERT_FALSE(set("auxouts/0/outputselect", "-1").empty());
    ASSERT_FALSE(set("auxouts/0/offset", "2.5").empty());
    ASSERT_FALSE(set("auxouts/1/outputselect", "-1").empty());
    ASSERT_FALSE(set("auxouts/1/offset", "-1.5").empty());
    double value = 0.0;
    EXPECT_TRUE(reads("auxins/0/values/0", 2.5, 0.001, value)) << value;
    EXPECT_TRUE(reads("auxins/0/values/1", -1.5, 0.001, value)) << value;
}

}  // namespace
}  // namespace trlab::e2e
