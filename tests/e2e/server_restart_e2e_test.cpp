// A server restarted against an instrument that is in use: one server configures the
// simulated instrument in every group, a second server started against the same running
// instrument shows the same settings, writes nothing to the instrument while it brings it up,
// and scales demodulator samples by the input each demodulator really uses; a PID and a PLL
// left running stay as they run.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "demod_stream_client.h"
#include "server_restart_fixture.h"

namespace trlab::e2e {
namespace {

// Signal input 0 sees this test signal, and oscillator 1 runs at its frequency.
constexpr double kSignalAmplitude = 0.1;  // V peak
constexpr const char* kSignalFrequency = "100000";

// The settings a lab has made, in every group: node (below the device) and value.
const std::vector<std::pair<std::string, std::string>> kConfiguration = {
    {"oscs/1/freq", kSignalFrequency},
    {"demods/0/adcselect", "2"},
    {"demods/0/oscselect", "1"},
    {"demods/2/adcselect", "0"},
    {"demods/2/oscselect", "1"},
    {"demods/1/order", "3"},
    {"demods/1/harmonic", "2"},
    {"demods/1/phaseshift", "30"},
    {"demods/3/timeconstant", "0.01"},
    {"plls/0/adcselect", "2"},
    {"plls/1/adcselect", "1"},
    {"plls/0/freqcenter", "50000"},
    {"plls/1/setpoint", "45"},
    {"sigins/0/range", "0.3"},
    {"sigins/1/ac", "1"},
    {"sigouts/1/range", "0.1"},
    {"sigouts/0/offset", "0.25"},
    {"auxouts/2/outputselect", "1"},
    {"auxouts/1/offset", "1.5"},
    {"dios/0/drive", "3"},
    {"dios/0/output", "5"},
    {"pids/1/p", "2.5"},
    {"pids/2/setpoint", "0.4"},
    {"mods/0/mode", "1"},
    {"mods/1/index", "0.5"},
    {"mods/0/sidebands/0/harmonic", "2"},
    {"imps/0/freq", "2000"},
    {"imps/0/demod/order", "5"},
    {"xports/0/tamp/0/currentgain", "2"},
    {"cpus/0/userregs/5", "77"},
};

class ServerRestartStreamE2E : public ServerRestartE2E {
  protected:
    // The magnitude of the samples demodulator n streams, once a few have come.
    double streamedMagnitude(int n) {
        const int s = openBinary();
        EXPECT_GE(s, 0);
        if (s < 0) {
            return -1.0;
        }
        sendText(s, binaryRequest(11, 1,
                                  pathArgument(dev() + "/demods/" + std::to_string(n) + "/sample")));
        BinarySampleReader reader(s);
        std::vector<QXDemodSample> samples;
        waitFor([&]() {
            reader.read(samples, std::chrono::milliseconds(50));
            return samples.size() >= 5;
        });
        ::close(s);
        if (samples.empty()) {
            ADD_FAILURE() << "no samples from demodulator " << n;
            return -1.0;
        }
        return std::hypot(samples.back().x, samples.back().y);
    }
};

TEST_F(ServerRestartStreamE2E, RestartedServerKeepsTheInstrumentsSettingsAndWritesNothing) {
    ASSERT_NO_FATAL_FAILURE(start("5301", {"--input0", "signal", "--xport", "0=tamp"}));
    ASSERT_EQ(simControl(control_, "signal " + sim() + " " + std::to_string(kSignalAmplitude) + " " +
                                       kSignalFrequency + " 0"),
              "OK\n");
    for (const auto& [node, value] : kConfiguration) {
        EXPECT_FALSE(set(node, value).empty()) << node;
    }
    // A snapshot's gets pass the device loop after the sets: every set register has been
    // sent when it is complete.
    const std::map<std::string, std::string> before = snapshot();
    ASSERT_FALSE(before.empty());

    ASSERT_NO_FATAL_FAILURE(restartServer());
    const std::map<std::string, std::string> after = snapshot();
    for (const auto& [path, value] : before) {
        if (keptByTheServer(path)) {
            continue;
        }
        const auto found = after.find(path);
        if (found == after.end()) {
            ADD_FAILURE() << path << " is gone after the restart";
        } else {
            EXPECT_EQ(found->second, value) << path;
        }
    }
    EXPECT_EQ(after.size(), before.size());

    // Bring-up and the snapshot write no setting.
    expectNoSettingWritten();

    // Demodulator 2 demodulates signal input 0 (range 0.3 V): R is the signal's rms value.
    // Demodulator 0 looks at auxiliary input 0, which carries no signal.
    EXPECT_EQ(set("demods/2/enable", "1"), "1");
    EXPECT_EQ(set("demods/0/enable", "1"), "1");
    EXPECT_NEAR(streamedMagnitude(2), kSignalAmplitude / std::sqrt(2.0), 0.002);
    EXPECT_NEAR(streamedMagnitude(0), 0.0, 0.002);
}

// A PID drives oscillator 1 to 100 kHz (its centre; no gains), off the grid that the sinc
// filter of demodulator 1, which uses the oscillator, would snap it to: a restarted server
// takes the oscillator as the instrument runs it and writes nothing.
TEST_F(ServerRestartE2E, AnOscillatorAPidHoldsOffTheSincGridIsNotRetunedByARestart) {
    ASSERT_NO_FATAL_FAILURE(start("5302"));
    for (const auto& [node, value] :
         std::vector<std::pair<std::string, std::string>>{{"demods/1/oscselect", "1"},
                                                          {"demods/1/sinc", "1"},
                                                          {"pids/1/output", "2"},
                                                          {"pids/1/outputchannel", "1"},
                                                          {"pids/1/p", "0"},
                                                          {"pids/1/i", "0"},
                                                          {"pids/1/d", "0"},
                                                          {"pids/1/center", "100000"},
                                                          {"pids/1/enable", "1"}}) {
        EXPECT_FALSE(set(node, value).empty()) << node;
    }
    // The instrument reports the frequency the PID gives the oscillator.
    const auto heldOffTheGrid = [&]() {
        return std::abs(std::strtod(get("oscs/1/freq").c_str(), nullptr) - 1e5) < 1.0;
    };
    ASSERT_TRUE(waitFor(heldOffTheGrid)) << get("oscs/1/freq");

    ASSERT_NO_FATAL_FAILURE(restartServer());
    EXPECT_EQ(get("demods/1/sinc"), "1");
    EXPECT_TRUE(heldOffTheGrid()) << get("oscs/1/freq");
    expectNoSettingWritten();
}

// An enabled PLL without gains (P = I = 0) holds oscillator 0 at its centre, 50 kHz: a
// restarted server shows the loop enabled and the oscillator where the loop holds it, and
// writes nothing.
TEST_F(ServerRestartE2E, AnEnabledPllStaysEnabledAcrossARestart) {
    ASSERT_NO_FATAL_FAILURE(start("5303"));
    for (const auto& [node, value] :
         std::vector<std::pair<std::string, std::string>>{{"plls/0/p", "0"},
                                                          {"plls/0/i", "0"},
                                                          {"plls/0/d", "0"},
                                                          {"plls/0/freqcenter", "50000"},
                                                          {"plls/0/enable", "1"}}) {
        EXPECT_FALSE(set(node, value).empty()) << node;
    }
    const auto heldAtTheCentre = [&]() {
        return std::abs(std::strtod(get("oscs/0/freq").c_str(), nullptr) - 5e4) < 1e-3;
    };
    ASSERT_TRUE(waitFor(heldAtTheCentre)) << get("oscs/0/freq");

    ASSERT_NO_FATAL_FAILURE(restartServer());
    EXPECT_EQ(get("plls/0/enable"), "1");
    EXPECT_EQ(get("plls/0/freqcenter"), "50000.00000");
    EXPECT_TRUE(heldAtTheCentre()) << get("oscs/0/freq");
    EXPECT_EQ(std::strtod(get("plls/0/freqdelta").c_str(), nullptr), 0.0)
        << get("plls/0/freqdelta");
    expectNoSettingWritten();
}

}  // namespace
}  // namespace trlab::e2e
