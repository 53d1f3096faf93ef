// The demodulator and oscillator settings through the veRodove program and a simulated
// instrument in another process: the tree a client lists, values set over TCP with their
// echoes and the register words that reach the instrument, the RATE word that ENABLE and
// TRIGGER share, values the instrument pushes, and DEMODS/n/FREQ and the samples' frequency
// following the oscillator and the harmonic.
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

constexpr std::uint32_t kDemodBase = 0x08100000;
constexpr std::uint32_t kDemodStride = 0x100;
constexpr std::uint32_t kOscBase = 0x08120000;
constexpr std::uint32_t kOscStride = 0x20;

class DemodsOscsE2E : public DeviceSessionE2E {};

TEST_F(DemodsOscsE2E, ListsTheDemodulatorsAndTheirSettings) {
    start("5101");
    EXPECT_EQ(list("demods"), (std::vector<std::string>{"0", "1", "2", "3", "4", "5"}));
    EXPECT_EQ(list("demods/0"),
              (std::vector<std::string>{"ADCSELECT", "ORDER", "TIMECONSTANT", "RATE", "TRIGGER",
                                        "ENABLE", "OSCSELECT", "HARMONIC", "FREQ", "PHASESHIFT",
                                        "SINC", "SAMPLE"}));
    EXPECT_EQ(list("oscs"), (std::vector<std::string>{"0", "1", "2", "3"}));
    EXPECT_EQ(list("oscs/3"), (std::vector<std::string>{"FREQ"}));
    // The instrument's power-on values replaced the initial ones.
    EXPECT_EQ(get("demods/2/order"), "4");
    EXPECT_EQ(get("demods/2/harmonic"), "1");
    EXPECT_EQ(get("oscs/1/freq"), "1000000.00000");
}

TEST_F(DemodsOscsE2E, EightDemodulatorsAndTwoOscillatorsByOption) {
    start("5102", {"--demods", "8", "--oscs", "2", "--demods-version", "3"});
    EXPECT_EQ(list("demods").size(), 8u);
    EXPECT_EQ(list("oscs"), (std::vector<std::string>{"0", "1"}));
    EXPECT_EQ(set("demods/3/oscselect", "5"), "1");
    EXPECT_EQ(set("demods/7/oscselect", "0"), "7");
    EXPECT_EQ(set("demods/7/harmonic", "5"), "2");
}

TEST_F(DemodsOscsE2E, SettingsEchoAndReachTheInstrument) {
    start("5103");
    struct Case {
        const char* node;
        const char* value;
        const char* echo;
        std::uint32_t offset;
        std::uint32_t word;
    };
    const Case cases[] = {
        {"order", "12", "8", 4, 7},
        {"order", "1e300", "8", 4, 7},
        {"harmonic", "3", "3", 20, 3 * 128},
        {"adcselect", "9", "5", 0, 5},
        {"oscselect", "-2", "0", 16, 0},
        {"oscselect", "9", "3", 16, 3},
        {"timeconstant", "1", "0.99980834", 8, 0x247},
        {"phaseshift", "-90", "-90.0000", 24, 0xBFFFFF},
        {"sinc", "5", "1", 28, 1},
        {"trigger", "300", "255", 12, 0xFFFFFFFF},
        {"trigger", "16", "16", 12, 0x10FFFFFF},
        {"rate", "1000", "899.465461", 12, 0x10000800},
        {"trigger", "1", "1", 12, 0x01FFFFFF},
        {"trigger", "0", "0", 12, 0x00000800},
        {"enable", "0", "0", 12, 0x00FFFFFF},
        {"enable", "1", "1", 12, 0x00000800},
    };
    for (const Case& c : cases) {
        const std::string node = std::string("demods/1/") + c.node;
        ASSERT_EQ(simControl(control_, "cleartrace " + sim()), "OK\n");
        EXPECT_EQ(set(node, c.value), c.echo) << node << " " << c.value;
        EXPECT_EQ(get(node), c.echo) << node;
        EXPECT_TRUE(written(kDemodBase + kDemodStride + c.offset, hexWord(c.word)))
            << node << " " << c.value << "\n"
            << simControl(control_, "trace " + sim());
    }
}

TEST_F(DemodsOscsE2E, OscillatorFrequencyIsClampedAndEchoed) {
    start("5104");
    ASSERT_EQ(simControl(control_, "cleartrace " + sim()), "OK\n");
    EXPECT_EQ(set("oscs/2/freq", "2e8"), "100000000.00000");
    // The word of 1e8 Hz, 134035703195550.
    EXPECT_TRUE(written(kOscBase + 2 * kOscStride, "9ee7799ee7790000"))
        << simControl(control_, "trace " + sim());
    EXPECT_EQ(set("oscs/2/freq", "-5"), "0.00000");
    EXPECT_TRUE(written(kOscBase + 2 * kOscStride, "0000000000000000"));
    EXPECT_EQ(set("oscs/2/freq", "100"), "100.00000");
}

TEST_F(DemodsOscsE2E, ValuesTheInstrumentPushesReachClients) {
    start("5105");
    const std::uint32_t rateWord = kDemodBase + 12;
    ASSERT_EQ(simControl(control_,
                         "push " + sim() + " " + hexAddress(rateWord) + " " + hexWord(0x01000400)),
              "OK\n");
    EXPECT_TRUE(waitFor([&]() { return get("demods/0/trigger") == "1"; }));
    EXPECT_EQ(get("demods/0/enable"), "1");
    EXPECT_EQ(get("demods/0/rate"), "1798.930921");
    ASSERT_EQ(
        simControl(control_, "push " + sim() + " " + hexAddress(kDemodBase + 4) + " " + hexWord(2)),
        "OK\n");
    EXPECT_TRUE(waitFor([&]() { return get("demods/0/order") == "3"; }));
    // An oscillator word with only half its bytes changes nothing.
    ASSERT_EQ(simControl(control_, "push " + sim() + " " + hexAddress(kOscBase) + " 00000000"),
              "OK\n");
    EXPECT_EQ(get("oscs/0/freq"), "1000000.00000");
    EXPECT_TRUE(server_->running());
}

TEST_F(DemodsOscsE2E, DemodulatorFrequencyFollowsOscillatorAndHarmonic) {
    start("5106");
    EXPECT_EQ(set("oscs/1/freq", "1000"), "1000.00000");
    EXPECT_EQ(set("demods/2/oscselect", "1"), "1");
    EXPECT_EQ(set("demods/2/harmonic", "3"), "3");
    EXPECT_TRUE(waitFor([&]() { return get("demods/2/freq") == "3000.00000"; }))
        << get("demods/2/freq");
    // A client's write only re-publishes the computed frequency.
    EXPECT_EQ(set("demods/2/freq", "123"), "3000.00000");
    EXPECT_EQ(set("oscs/1/freq", "2000"), "2000.00000");
    EXPECT_TRUE(waitFor([&]() { return get("demods/2/freq") == "6000.00000"; }))
        << get("demods/2/freq");
}

// The samples carry the demodulation frequency, oscillator times harmonic, at every harmonic
// a demodulator takes: beyond 511 too, where the packets' harmonic word is full. Each step
// waits for the first sample at the new harmonic, and DEMODS/n/FREQ reads the same.
TEST_F(DemodsOscsE2E, SamplesCarryTheDemodulationFrequencyAtEveryHarmonic) {
    start("5107");
    EXPECT_EQ(set("oscs/1/freq", "1000"), "1000.00000");
    EXPECT_EQ(set("demods/2/oscselect", "1"), "1");
    EXPECT_EQ(set("demods/2/rate", "1000"), "899.465461");
    const int reading = connectWhenListening(port_, *server_);
    ASSERT_GE(reading, 0);
    std::string greeting;
    ASSERT_TRUE(readUntil(reading, "\r\n", greeting));
    sendText(reading, "subs " + dev() + "/demods/2/sample\n");
    AsciiSampleReader reader(reading);
    std::vector<QXDemodSample> samples;
    for (const int h : {3, 600, 1023, 511, 512}) {
        const double f = 1000.0 * h;
        EXPECT_EQ(set("demods/2/harmonic", std::to_string(h)), std::to_string(h));
        EXPECT_TRUE(waitFor([&]() {
            samples.clear();
            reader.read(samples, std::chrono::milliseconds(50));
            return std::any_of(samples.begin(), samples.end(), [&](const QXDemodSample& s) {
                return std::abs(s.frequency - f) <= 1e-6 * f;
            });
        })) << "harmonic "
            << h << ": F = " << (samples.empty() ? -1.0 : samples.back().frequency);
        EXPECT_TRUE(waitFor([&]() {
            return std::abs(std::strtod(get("demods/2/freq").c_str(), nullptr) - f) <= 1e-6 * f;
        })) << get("demods/2/freq");
    }
    ::close(reading);
}

}  // namespace
}  // namespace trlab::e2e
