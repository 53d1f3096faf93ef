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

#include "imps_session_fixture.h"

namespace trlab::e2e {
namespace {

constexpr double kCable = 10.0;     // Ohm in series with the device under test
constexpr double kDut = 47.0;       // Ohm
constexpr double kLoad = 100.0;     // the calibration load's nominal value
constexpr double kFrequency = 1e3;  // Hz

// What a short-load calibration through the cable measured: the short reads the cable, the
// load the cable and the load in series, at every frequency.
std::string cableCalibration() {
    char text[1024];
    std::snprintf(text, sizeof text,
                  R"({"HEADER": {"MODE": "SL", "TIME": "2026-12-12", "DEVICE": "DEV6301", )"
                  R"("COMMENT": "10 Ohm cable", "START": 100, "STOP": 100000, "POINTS": 2}, )"
                  R"("TRACES": [{"CONDITION": {"VOLTAGERANGES": [1], "CURRENTRANGES": [1], )"
                  R"("LOADRC": [%g, 0]}, "TRACE": {"FREQUENCY": [100, 100000], )"
                  R"("SHORT": [[%g, 0], [%g, 0]], "LOAD": [[%g, 0], [%g, 0]]}}]})",
                  kLoad, kCable, kCable, kCable + kLoad, kCable + kLoad);
    return text;
}

class ImpsCalibrationE2E : public ImpsSessionE2E {
  protected:
    std::filesystem::path calibrationFolder() const {
        return folder_.path / "home" / ".config" / "Tessaro Labs" / "Corvane" / "veRodove";
    }

    // Ends the server as a user would, and the instrument, so that both can be started anew.
    void stopAll() {
        ::close(client_);
        client_ = -1;
        server_->signal(SIGTERM);
        ASSERT_EQ(server_->waitExit(), 0) << server_->log();
        server_.reset();
        sim_.reset();
        std::filesystem::remove(control_);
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
};

TEST_F(ImpsCalibrationE2E, StoredUserCalibrationIsLoadedAtStartAndRemovesTheCable) {
    char network[64];
    std::snprintf(network, sizeof network, "R=%g+R=%g", kCable, kDut);
    ASSERT_NO_FATAL_FAILURE(start("6301", {"--dut", network, "--xport", "0=tamp"}));
    ASSERT_TRUE(waitFor([&]() { return !get("imps/0/calib/user/valid").empty(); }))
        << server_->log();
    // The channel is off: a read of its SAMPLE has nothing to answer with, which is no error
    // (the log is checked before the server stops).
    sendText(client_, dev() + "/imps/0/sample ?\n");

    const std::string json = cableCalibration();
    EXPECT_EQ(set("imps/0/calib/user/data", "\"" + json + "\""), std::to_string(json.size()));
    EXPECT_TRUE(waitFor([&]() { return get("imps/0/calib/user/valid") == "1"; }));
    EXPECT_EQ(set("imps/0/calib/internal/store", "1"), "0");
    const auto file = calibrationFolder() / "UserCalibration_DEV6301.cal";
    ASSERT_TRUE(waitFor([&]() { return std::filesystem::exists(file); })) << server_->log();
    EXPECT_FALSE(std::filesystem::exists(calibrationFolder() / "InternalCalibration_DEV6301.cal"))
        << "an empty internal set is not stored";

    EXPECT_NE(server_->log().find("[debug] DeviceStateMsgHandler no value to answer yet"),
              std::string::npos)
        << server_->log();
    // Nor is it counted as a failed request (the first would be logged at once, as itself).
    EXPECT_EQ(server_->log().find("DeviceStateMsgHandler ERROR OUT 1"), std::string::npos);
    EXPECT_EQ(server_->log().find("Client requests failed"), std::string::npos);

    // A new server finds the stored calibration when it builds the impedance channel.
    ASSERT_NO_FATAL_FAILURE(stopAll());
    ASSERT_NO_FATAL_FAILURE(startChannel("6301", network));
    EXPECT_TRUE(waitFor([&]() { return get("imps/0/calib/user/valid") == "1"; })) << server_->log();
    EXPECT_NE(server_->log().find("Loaded calibration data."), std::string::npos);
    EXPECT_EQ(text("imps/0/calib/user/info", "Freq Points: 2"),
              "Mode: SL\nTime: 2026-12-12\nDevice: DEV6301\nVersion: 1\nUser Traces: 1\n"
              "Comment: 10 Ohm cable\nFreq Start: 100 Hz\nFreq Stop: 100000 Hz\n"
              "Freq Points: 2");

    // Uncorrected the channel sees the cable and the device in series; with the user
    // calibration on, the device alone.
    ASSERT_NO_FATAL_FAILURE(drive(kFrequency, kCable + kDut));
    const ImpedanceSample raw = settled(Complex(kCable + kDut, 0.0), kFrequency);
    EXPECT_EQ(raw.flags & ImpedanceFlag::userCalib, 0u);
    EXPECT_EQ(set("imps/0/calib/user/enable", "1"), "1");
    const ImpedanceSample corrected = settled(Complex(kDut, 0.0), kFrequency);
    EXPECT_EQ(corrected.flags & ImpedanceFlag::userCalib, ImpedanceFlag::userCalib);
    EXPECT_EQ(reader_->brokenMessages, 0);
}

}  // namespace
}  // namespace trlab::e2e
