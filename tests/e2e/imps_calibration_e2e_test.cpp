// The user calibration of an impedance channel through real processes: a client writes it as
// JSON, stores it, and a restarted server loads it from the calibration folder and corrects
// IMPS/0/SAMPLE with it. The simulated instrument's device under test is seen through a
// cable of 10 Ohm in series; a short-load calibration whose short reads the cable and whose
// 100 Ohm load reads cable plus load removes it exactly.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "device_session_fixture.h"
#include "impedance_sample_reader.h"

namespace trlab::e2e {
namespace {

using Complex = std::complex<double>;

constexpr double kCable = 10.0;     // Ohm in series with the device under test
constexpr double kDut = 47.0;       // Ohm
constexpr double kLoad = 100.0;     // the calibration load's nominal value
constexpr double kFrequency = 1e3;  // Hz

// What a short-load calibration through the cable measured: the short reads the cable, the
// load the cable and the load in series, at every frequency.
std::string cableCalibration() {
    char text[1024];
    std::snprintf(
        text, sizeof text,
        R"({"HEADER": {"MODE": "SL", "TIME": "2026-12-12", "DEVICE": "DEV6301", )"
        R"("COMMENT": "10 Ohm cable", "START": 100, "STOP": 100000, "POINTS": 2}, )"
        R"("TRACES": [{"CONDITION": {"VOLTAGERANGES": [1], "CURRENTRANGES": [1], )"
        R"("LOADRC": [%g, 0]}, "TRACE": {"FREQUENCY": [100, 100000], )"
        R"("SHORT": [[%g, 0], [%g, 0]], "LOAD": [[%g, 0], [%g, 0]]}}]})",
        kLoad, kCable, kCable, kCable + kLoad, kCable + kLoad);
    return text;
}

class ImpsCalibrationE2E : public DeviceSessionE2E {
  protected:
    void TearDown() override {
        if (binary_ >= 0) {
            ::close(binary_);
        }
        DeviceSessionE2E::TearDown();
    }

    std::filesystem::path calibrationFolder() const {
        return std::filesystem::path(std::getenv("HOME")) / ".config" / "Tessaro Labs" /
               "Corvane" / "veRodove";
    }

    // Stops the server as a user would and starts a new one against the same instrument.
    void restartServer() {
        ::close(client_);
        client_ = -1;
        server_->signal(SIGTERM);
        ASSERT_EQ(server_->waitExit(), 0) << server_->log();
        startServer({"--debug", "1"});
        ASSERT_NO_FATAL_FAILURE(connectClient());
        ASSERT_TRUE(waitFor(
            [&]() {
                return server_->log().find("PushDeviceMessage: 'DEV" + serial_ + "', 1.") !=
                       std::string::npos;
            },
            std::chrono::seconds(40)))
            << server_->log();
    }

    // The text a get of the byte-array node `node` answers, which ends with `last`.
    std::string text(const std::string& node, const std::string& last) {
        std::string received;
        sendText(client_, dev() + "/" + node + " ?\n");
        EXPECT_TRUE(readUntil(client_, last + "\n", received)) << received;
        const std::string prefix = DEV() + "/" + upper(node) + ": ";
        EXPECT_EQ(received.rfind(prefix, 0), 0u) << received;
        return received.substr(prefix.size(), received.size() - prefix.size() - 1);
    }

    // Impedance channel 0 on demodulators 0 (current, input 0) and 3 (voltage, input 1),
    // driven at kFrequency, with a binary subscriber of IMPS/0/SAMPLE.
    void measureOnChannel0() {
        ASSERT_TRUE(waitFor([&]() { return get("xports/0/tamp/available") == "1"; }))
            << server_->log();
        for (const char* demod : {"demods/0/", "demods/3/"}) {
            const std::string d(demod);
            set(d + "oscselect", "0");
            set(d + "order", "3");
            set(d + "timeconstant", "0.005");
            set(d + "rate", "200");
            set(d + "enable", "1");
        }
        EXPECT_EQ(set("demods/0/adcselect", "0"), "0");
        EXPECT_EQ(set("demods/3/adcselect", "1"), "1");
        EXPECT_EQ(set("imps/0/voltage/invert", "0"), "0");
        EXPECT_EQ(set("imps/0/current/invert", "0"), "0");
        set("xports/0/tamp/0/voltagegain", "10");
        EXPECT_EQ(set("xports/0/tamp/0/voltagegain", "1"), "1");
        EXPECT_EQ(set("imps/0/model", "0"), "0");
        // Enabling applies the channel's demodulator rate to both demodulators.
        set("imps/0/demod/rate", "200");
        EXPECT_EQ(set("imps/0/enable", "1"), "1");
        const double amplitude = 0.5 * (kCable + kDut) / 1000.0;
        char signal[128];
        std::snprintf(signal, sizeof signal, "signal %s %.17g %.17g 0", sim().c_str(), amplitude,
                      kFrequency);
        ASSERT_EQ(simControl(control_, signal), "OK\n");
        set("oscs/0/freq", std::to_string(kFrequency));

        binary_ = connectWhenListening(port_, *server_);
        ASSERT_GE(binary_, 0);
        std::string greeting;
        ASSERT_TRUE(readUntil(binary_, "\r\n", greeting));
        sendText(binary_, "proto bin\n");
        ASSERT_TRUE(readBytes(binary_, 18, greeting));
        sendText(binary_, binaryRequest(11, 1, pathArgument(dev() + "/imps/0/sample")));
        reader_ = std::make_unique<ImpedanceSampleReader>(binary_);
    }

    // Waits until 20 records in a row are within 0.5 % of `want` and returns the last one.
    ImpedanceSample settled(Complex want) {
        std::vector<ImpedanceSample> samples;
        int inARow = 0;
        ImpedanceSample last{};
        const bool ok = waitFor(
            [&]() {
                samples.clear();
                reader_->read(samples, std::chrono::milliseconds(20));
                for (const ImpedanceSample& s : samples) {
                    const Complex z(s.realZ, s.imagZ);
                    inARow = std::abs(z - want) <= 0.005 * std::abs(want) ? inARow + 1 : 0;
                    last = s;
                }
                return inARow >= 20;
            },
            std::chrono::seconds(30));
        EXPECT_TRUE(ok) << "last: " << Complex(last.realZ, last.imagZ) << " want " << want;
        return last;
    }

    int binary_ = -1;
    std::unique_ptr<ImpedanceSampleReader> reader_;
};

TEST_F(ImpsCalibrationE2E, StoredUserCalibrationIsLoadedAtStartAndRemovesTheCable) {
    char network[64];
    std::snprintf(network, sizeof network, "R=%g+R=%g", kCable, kDut);
    ASSERT_NO_FATAL_FAILURE(start("6301", {"--dut", network, "--xport", "0=tamp"}));
    ASSERT_TRUE(waitFor([&]() { return !get("imps/0/calib/user/valid").empty(); }))
        << server_->log();

    const std::string json = cableCalibration();
    EXPECT_EQ(set("imps/0/calib/user/data", "\"" + json + "\""), std::to_string(json.size()));
    EXPECT_TRUE(waitFor([&]() { return get("imps/0/calib/user/valid") == "1"; }));
    EXPECT_EQ(set("imps/0/calib/internal/store", "1"), "0");
    const auto file = calibrationFolder() / "UserCalibration_DEV6301.cal";
    ASSERT_TRUE(waitFor([&]() { return std::filesystem::exists(file); })) << server_->log();
    EXPECT_FALSE(std::filesystem::exists(calibrationFolder() / "InternalCalibration_DEV6301.cal"))
        << "an empty internal set is not stored";

    ASSERT_NO_FATAL_FAILURE(restartServer());
    EXPECT_TRUE(waitFor([&]() { return get("imps/0/calib/user/valid") == "1"; }))
        << server_->log();
    EXPECT_NE(server_->log().find("Loaded calibration data."), std::string::npos);
    EXPECT_EQ(text("imps/0/calib/user/info", "Freq Points: 2"),
              "Mode: SL\nTime: 2026-12-12\nDevice: DEV6301\nVersion: 1\nUser Traces: 1\n"
              "Comment: 10 Ohm cable\nFreq Start: 100 Hz\nFreq Stop: 100000 Hz\n"
              "Freq Points: 2");

    // Uncorrected the channel sees the cable and the device in series; with the user
    // calibration on, the device alone.
    ASSERT_NO_FATAL_FAILURE(measureOnChannel0());
    const ImpedanceSample raw = settled(Complex(kCable + kDut, 0.0));
    EXPECT_EQ(raw.flags & ImpedanceFlag::userCalib, 0u);
    EXPECT_EQ(set("imps/0/calib/user/enable", "1"), "1");
    const ImpedanceSample corrected = settled(Complex(kDut, 0.0));
    EXPECT_EQ(corrected.flags & ImpedanceFlag::userCalib, ImpedanceFlag::userCalib);
    EXPECT_EQ(reader_->brokenMessages, 0);
}

}  // namespace
}  // namespace trlab::e2e
