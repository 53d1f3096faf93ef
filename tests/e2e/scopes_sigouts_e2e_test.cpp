// Signal outputs and scopes through the veRodove program with a simulated instrument whose
// signal output 0 is cabled to signal input 0: a demodulator tuned to the output's oscillator
// measures the amplitude sent, a scope window of the input shows the sine, and old hardware
// keeps square waves out of the 10 V range.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "demod_stream_client.h"
#include "simulator_server_fixture.h"

namespace trlab::e2e {
namespace {

class ScopesSigOutsE2E : public SimulatorServerE2E {
  protected:
    void start(const std::string& serial, const std::vector<std::string>& simArgs = {}) {
        device_ = "/dev" + serial + "/";
        std::vector<std::string> args{"--serial", serial};
        args.insert(args.end(), simArgs.begin(), simArgs.end());
        ASSERT_NO_FATAL_FAILURE(startSimulator(args));
        startServer();
        ASSERT_NO_FATAL_FAILURE(connectClient());
        // The device is listed before its groups are built: wait for the signal inputs.
        ASSERT_TRUE(waitFor([&]() {
            std::string received;
            sendText(client_, device_ + "sigins/0/range ?\n");
            readUntil(client_, "\n", received, std::chrono::milliseconds(500));
            return received.find("/DEV" + serial + "/SIGINS/0/RANGE: ") != std::string::npos;
        })) << server_->log();
        std::string rest;
        readUntil(client_, "never", rest, std::chrono::milliseconds(200));
        bin_ = connectWhenListening(port_, *server_);
        ASSERT_GE(bin_, 0);
        std::string text;
        ASSERT_TRUE(readUntil(bin_, "\r\n", text));
        sendText(bin_, "proto bin\n");
        std::string hello;
        ASSERT_TRUE(readBytes(bin_, 18, hello));
    }
    void TearDown() override {
        if (bin_ >= 0) {
            ::close(bin_);
        }
        SimulatorServerE2E::TearDown();
    }

    // Sends a set (integer or double) or a get and returns the value answered for it; NaN
    // when none comes.
    double request(std::uint16_t type, const std::string& path, const std::string& value) {
        const std::uint16_t reference = ++reference_;
        sendText(bin_, binaryRequest(type, reference, pathArgument(device_ + path) + value));
        if (const auto answered = readAnsweredValue(bin_, reference)) {
            return *answered;
        }
        ADD_FAILURE() << "no value for " << path;
        return NAN;
    }
    double setInt(const std::string& path, std::int32_t v) {
        return request(7, path, bytes<std::int32_t>(v));
    }
    double setDouble(const std::string& path, double v) {
        return request(8, path, bytes<double>(v));
    }
    double get(const std::string& path) { return request(4, path, ""); }
    void subscribe(const std::string& path) {
        sendText(bin_, binaryRequest(11, ++reference_, pathArgument(device_ + path)));
    }

    // Output 0 on in the 1 V range with mixer channel 0 (oscillator 0) at `amplitude`.
    void sendSine(double amplitude) {
        EXPECT_EQ(setDouble("sigouts/0/range", 1.0), 1.0);
        EXPECT_NEAR(setDouble("sigouts/0/amplitudes/0", amplitude), amplitude, 1e-5);
        EXPECT_EQ(setInt("sigouts/0/enables/0", 1), 1.0);
        EXPECT_EQ(setInt("sigouts/0/on", 1), 1.0);
    }

    static constexpr std::uint16_t kBinaryValue = 15;
    std::string device_;
    int bin_ = -1;
    std::uint16_t reference_ = 0;
};

TEST_F(ScopesSigOutsE2E, ADemodulatorTunedToTheOutputReadsTheAmplitudeSent) {
    ASSERT_NO_FATAL_FAILURE(start("4420"));
    const double inputRange = get("sigins/0/range");
    ASSERT_GT(inputRange, 0.5);
    sendSine(0.5);
    EXPECT_EQ(setInt("demods/0/adcselect", 0), 0.0);
    EXPECT_EQ(setInt("demods/0/oscselect", 0), 0.0);
    EXPECT_GT(setDouble("demods/0/rate", 500.0), 0.0);
    subscribe("demods/0/sample");

    // The samples reach R = A / sqrt(2) once the instrument has the output's settings.
    BinarySampleReader reader(bin_);
    std::vector<QXDemodSample> samples;
    const double expected = 0.5 / std::numbers::sqrt2;
    double r = 0.0;
    EXPECT_TRUE(waitFor([&]() {
        reader.read(samples, std::chrono::milliseconds(20));
        if (!samples.empty()) {
            r = std::hypot(samples.back().x, samples.back().y);
        }
        return std::abs(r - expected) < 1e-4;
    })) << "R = "
        << r;
}

TEST_F(ScopesSigOutsE2E, AScopeWindowOfInput0ShowsTheSine) {
    ASSERT_NO_FATAL_FAILURE(start("4421"));
    sendSine(0.6);
    EXPECT_EQ(setInt("scopes/0/channel", 0), 0.0);
    EXPECT_EQ(setInt("scopes/0/time", 3), 3.0);
    EXPECT_EQ(setInt("scopes/0/trigedge", 1), 1.0);
    EXPECT_EQ(setInt("scopes/0/triglevel", 0), 0.0);
    EXPECT_EQ(setInt("scopes/0/trigchannel", 0), 0.0);
    EXPECT_EQ(setInt("scopes/0/enable", 1), 1.0);
    subscribe("scopes/0/wave");

    // A wave whose samples show the output (windows taken before it was on show nothing).
    std::string message;
    std::vector<std::int16_t> samples;
    double dt = 0.0;
    ASSERT_TRUE(waitFor([&]() {
        if (!readMessage(bin_, message) || le<std::uint16_t>(message, 0) != kBinaryValue ||
            le<std::uint16_t>(message, 12) != QX_VALUE_TYPE_SCOPE_WAVE) {
            return false;
        }
        const std::size_t at = 20 + le<std::uint16_t>(message, 18);
        dt = le<double>(message, at);
        EXPECT_EQ(le<std::int32_t>(message, at + 8), 0);   // input 0
        EXPECT_EQ(le<std::int32_t>(message, at + 12), 0);  // triggered by it
        const std::uint32_t count = le<std::uint32_t>(message, at + 20);
        samples.clear();
        for (std::uint32_t i = 0; i < count; ++i) {
            samples.push_back(le<std::int16_t>(message, at + 24 + 2 * i));
        }
        return !samples.empty() && *std::max_element(samples.begin(), samples.end()) > 1000;
    })) << server_->log();
    EXPECT_EQ(dt, 8.0 / 210e6);

    // Amplitude: 0.6 V at 32767 per input range. The range is read once the window has come:
    // the server may still move it to the instrument's own table early in the bring-up.
    // Period: from the first to the last rising zero crossing, interpolated.
    const double inputRange = get("sigins/0/range");
    const int high = *std::max_element(samples.begin(), samples.end());
    EXPECT_NEAR(high / 32767.0 * inputRange, 0.6, 0.01);
    std::vector<double> rising;
    for (std::size_t i = 1; i < samples.size(); ++i) {
        if (samples[i - 1] < 0 && samples[i] >= 0) {
            rising.push_back(static_cast<double>(i - 1) +
                             -samples[i - 1] / static_cast<double>(samples[i] - samples[i - 1]));
        }
    }
    ASSERT_GE(rising.size(), 3u);
    const double period = (rising.back() - rising.front()) / (rising.size() - 1) * dt;
    EXPECT_NEAR(period, 1e-6, 0.01e-6);  // oscillator 0 at its power-on 1 MHz
}

TEST_F(ScopesSigOutsE2E, OldHardwareKeepsSquareWavesOutOfTheTenVoltRange) {
    ASSERT_NO_FATAL_FAILURE(start("4422", {"--hwrev", "3"}));
    EXPECT_EQ(setDouble("sigouts/0/range", 10.0), 10.0);
    EXPECT_EQ(setInt("sigouts/0/waveforms/1", 1), 1.0);
    EXPECT_EQ(get("sigouts/0/range"), 1.0);
    EXPECT_EQ(setDouble("sigouts/0/range", 10.0), 10.0);
    EXPECT_EQ(get("sigouts/0/waveforms/1"), 0.0);
    // Each of the three range writes (10 V, the limit to 1 V, 10 V) sent device command 14,
    // one after the other's acknowledgement, and the last range word reached the instrument.
    std::string trace;
    EXPECT_TRUE(waitFor([&]() {
        trace = simControl(control_, "trace kt5-4422");
        return occurrences(trace, "W 0x08004000 0e000000") == 3 &&
               trace.rfind("W 0x08210008 ") == trace.rfind("W 0x08210008 03000000");
    })) << trace;
    EXPECT_EQ(occurrences(server_->log(), "RangeUpdateTimeout."), 0u);
}

}  // namespace
}  // namespace trlab::e2e
