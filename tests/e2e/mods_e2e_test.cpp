// Modulation through real processes: a modulator enabled in AM puts the carrier and both
// sidebands on signal output 0, which loops back to signal input 0; its three demodulators,
// tuned by the server to the carrier and to carrier +- the modulation frequency, read them
// at the amplitudes of the AM spectrum. The modulator's SAMPLE stream carries the modulation
// index in AM and the frequency deviation in FM.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <complex>
#include <cstdlib>
#include <string>
#include <vector>

#include "demod_stream_client.h"
#include "device_session_fixture.h"
#include "modules/handlers/mod_bessel_table.h"
#include "sim/models/sim_modulation_model.h"

namespace trlab::e2e {
namespace {

constexpr double kCarrierAmplitude = 0.1;    // of the 1 V range
constexpr double kSidebandAmplitude = 0.02;  // AM: half of it on each sideband
constexpr double kFmIndex = 0.5;

// A value text as a number; 0 for an answer that is missing (already reported).
double number(const std::string& text) {
    return std::atof(text.c_str());
}

class ModsE2E : public DeviceSessionE2E {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(start("4460"));
        // The device is listed before its groups are built: wait for the modulators.
        ASSERT_TRUE(waitFor([&]() {
            std::string received;
            sendText(client_, dev() + "/mods/0/enable ?\n");
            readUntil(client_, "\r\n", received, std::chrono::milliseconds(500));
            return received.find(DEV() + "/MODS/0/ENABLE: ") != std::string::npos;
        })) << server_->log();
        std::string rest;
        readUntil(client_, "never", rest, std::chrono::milliseconds(200));
    }
    void TearDown() override {
        if (stream_ >= 0) {
            ::close(stream_);
        }
        DeviceSessionE2E::TearDown();
    }

    // Modulator 0 in `mode` on signal output 0: carrier on oscillator 0, sidebands on
    // oscillator 1 (the modulation frequency), its three demodulators streaming.
    void modulate(int mode) {
        ASSERT_EQ(number(set("sigouts/0/range", "1")), 1.0);
        ASSERT_EQ(set("sigouts/0/on", "1"), "1");
        carrier_ = number(set("oscs/0/freq", "100000"));
        modulation_ = number(set("oscs/1/freq", "10000"));
        ASSERT_EQ(set("mods/0/mode", std::to_string(mode)), std::to_string(mode));
        if (mode == 1) {
            ASSERT_NEAR(number(set("mods/0/index", "0.5")), kFmIndex, 1e-9);
        }
        ASSERT_NEAR(number(set("mods/0/carrier/amplitude", "0.1")), kCarrierAmplitude, 1e-9);
        ASSERT_NEAR(number(set("mods/0/sidebands/0/amplitude", "0.02")), kSidebandAmplitude, 1e-9);
        ASSERT_EQ(set("mods/0/carrier/enable", "1"), "1");
        ASSERT_EQ(set("mods/0/sidebands/0/enable", "1"), "1");
        ASSERT_EQ(get("mods/0/sidebands/1/enable"), "1");  // AM and FM keep the sidebands alike
        ASSERT_EQ(set("mods/0/enable", "1"), "1");
        ASSERT_EQ(get("mods/0/rawmode"), std::to_string(mode));
        for (int d = 0; d < 3; ++d) {
            const std::string demod = "demods/" + std::to_string(d);
            set(demod + "/rate", "1000");
            ASSERT_EQ(set(demod + "/enable", "1"), "1");
        }
    }

    // The frequency the server shows for demodulator d, once it is within 1 mHz of `want`.
    bool demodFrequencyIs(int d, double want) {
        return waitFor([&]() {
            return std::abs(number(get("demods/" + std::to_string(d) + "/freq")) - want) < 1e-3;
        });
    }

    // X + iY of the latest sample of demodulator d.
    std::complex<double> latestSample(int d) {
        const std::string text = get("demods/" + std::to_string(d) + "/sample");
        const std::size_t x = text.find("X=");
        const std::size_t y = text.find("Y=");
        if (x == std::string::npos || y == std::string::npos) {
            ADD_FAILURE() << "sample of demodulator " << d << ": " << text;
            return {};
        }
        return {std::atof(text.c_str() + x + 2), std::atof(text.c_str() + y + 2)};
    }

    // Waits until the latest sample of demodulator d carries the frequency `want`, within 1 mHz.
    bool sampleFrequencyIs(int d, double want) {
        std::string text;
        const bool ok = waitFor([&]() {
            text = get("demods/" + std::to_string(d) + "/sample");
            const std::size_t f = text.find("F=");
            return f != std::string::npos &&
                   std::abs(std::atof(text.c_str() + f + 2) - want) < 1e-3;
        });
        EXPECT_TRUE(ok) << "demodulator " << d << ": " << text << ", not F=" << want;
        return ok;
    }

    // Waits until demodulator d reads `peak` (V) as its rms magnitude, within 1 %.
    bool demodReads(int d, double peak) {
        const double want = std::abs(peak) / std::sqrt(2.0);
        double seen = 0.0;
        const bool ok = waitFor([&]() {
            seen = std::abs(latestSample(d));
            return std::abs(seen - want) < 0.01 * want;
        });
        EXPECT_TRUE(ok) << "demodulator " << d << " reads " << seen << " V rms, not " << want;
        return ok;
    }

    // Subscribes a second client to MODS/0/SAMPLE and collects `count` results.
    std::vector<QXDemodSample> modulationResults(std::size_t count) {
        stream_ = connectWhenListening(port_, *server_);
        EXPECT_GE(stream_, 0);
        std::string greeting;
        EXPECT_TRUE(readUntil(stream_, "\r\n", greeting));
        sendText(stream_, "subs " + dev() + "/mods/0/sample\n");
        AsciiSampleReader reader(stream_);
        std::vector<QXDemodSample> results;
        EXPECT_TRUE(waitFor(
            [&]() {
                reader.read(results, std::chrono::milliseconds(20));
                return results.size() >= count;
            },
            std::chrono::seconds(30)))
            << results.size() << " results";
        return results;
    }

    double carrier_ = 0.0;
    double modulation_ = 0.0;
    int stream_ = -1;
};

TEST_F(ModsE2E, AmPutsTheCarrierAndBothSidebandsOnTheThreeDemodulators) {
    // A listing leaves the raw views of the mode register out.
    EXPECT_EQ(list("mods"), (std::vector<std::string>{"0", "1"}));
    EXPECT_EQ(list("mods/0"),
              (std::vector<std::string>{"ENABLE", "OUTPUT", "FREQDEV", "FREQDEVENABLE", "INDEX",
                                        "MODE", "CARRIER", "SIDEBANDS", "SAMPLE"}));
    ASSERT_NO_FATAL_FAILURE(modulate(0));
    // The server tunes the sideband demodulators to carrier + and - the modulation frequency.
    ASSERT_TRUE(demodFrequencyIs(0, carrier_));
    ASSERT_TRUE(demodFrequencyIs(1, carrier_ + modulation_));
    ASSERT_TRUE(demodFrequencyIs(2, carrier_ - modulation_));
    // Their samples carry the frequencies they run at.
    EXPECT_TRUE(sampleFrequencyIs(0, carrier_));
    EXPECT_TRUE(sampleFrequencyIs(1, carrier_ + modulation_));
    EXPECT_TRUE(sampleFrequencyIs(2, carrier_ - modulation_));
    // AM of depth m = sideband amplitude / carrier amplitude.
    const std::vector<SimSpectralLine> lines = SimAmSpectrum(
        kCarrierAmplitude, carrier_, modulation_, kSidebandAmplitude / kCarrierAmplitude);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(demodReads(2, lines[0].amplitude));  // carrier - modulation
    EXPECT_TRUE(demodReads(0, lines[1].amplitude));  // carrier
    EXPECT_TRUE(demodReads(1, lines[2].amplitude));  // carrier + modulation

    // The modulation result: the depth, and |S1 + S2|.
    const std::vector<QXDemodSample> results = modulationResults(20);
    ASSERT_FALSE(results.empty());
    const QXDemodSample& last = results.back();
    EXPECT_NEAR(last.x, kSidebandAmplitude / kCarrierAmplitude, 0.002);
    EXPECT_NEAR(last.y, 2 * lines[2].amplitude / std::sqrt(2.0), 0.0002);
    EXPECT_NEAR(last.frequency, modulation_, 1e-3);

    // Disabled: the register goes off and the results stop.
    ASSERT_EQ(set("mods/0/enable", "0"), "0");
    EXPECT_EQ(get("mods/0/rawmode"), "-1");
}

// OUTPUT counts the signal outputs from 1: 1 plays on output 0, 2 on output 1, 0 on none. The
// modulator's mixer channels follow each choice, and output 0 looped to input 0 carries the
// carrier only while the choice holds it.
TEST_F(ModsE2E, OutputPicksTheSignalOutputsTheModulatorPlaysOn) {
    ASSERT_NO_FATAL_FAILURE(modulate(0));
    const double carrierRms = kCarrierAmplitude / std::sqrt(2.0);
    ASSERT_TRUE(demodReads(0, kCarrierAmplitude));
    struct Step {
        const char* output;
        const char* enable0;  // SIGOUTS/0/ENABLES/0, the carrier's channel
        const char* enable1;  // SIGOUTS/1/ENABLES/0
        bool heard;           // on input 0
    };
    for (const Step& step : {Step{"0", "0", "0", false}, Step{"2", "0", "1", false},
                             Step{"1", "1", "0", true}, Step{"3", "1", "1", true}}) {
        SCOPED_TRACE(std::string("OUTPUT ") + step.output);
        ASSERT_EQ(set("mods/0/output", step.output), step.output);
        const bool switched = waitFor([&]() {
            return get("sigouts/0/enables/0") == step.enable0 &&
                   get("sigouts/1/enables/0") == step.enable1;
        });
        EXPECT_TRUE(switched) << get("sigouts/0/enables/0") << " " << get("sigouts/1/enables/0");
        double seen = 0.0;
        const bool settled = waitFor([&]() {
            seen = std::abs(latestSample(0));
            return step.heard ? std::abs(seen - carrierRms) < 0.01 * carrierRms
                              : seen < 0.01 * carrierRms;
        });
        EXPECT_TRUE(settled) << seen << " V rms on input 0";
    }
}

TEST_F(ModsE2E, FmResultsCarryTheFrequencyDeviation) {
    ASSERT_NO_FATAL_FAILURE(modulate(1));
    ASSERT_TRUE(demodFrequencyIs(1, carrier_ + modulation_));
    ASSERT_TRUE(demodFrequencyIs(2, carrier_ - modulation_));
    // The sidebands stand at +-J1/J0 of the carrier.
    const double sideband = kCarrierAmplitude * modsBesselRatio(kFmIndex);
    EXPECT_TRUE(demodReads(1, sideband));
    EXPECT_TRUE(demodReads(2, sideband));
    EXPECT_NEAR(number(get("mods/0/freqdev")), kFmIndex * modulation_, 1e-6);

    const std::vector<QXDemodSample> results = modulationResults(20);
    ASSERT_FALSE(results.empty());
    const QXDemodSample& last = results.back();
    EXPECT_NEAR(last.x, kFmIndex * modulation_, 0.01 * kFmIndex * modulation_);
    EXPECT_NEAR(last.y, 0.0, 0.0002);
}

}  // namespace
}  // namespace trlab::e2e
