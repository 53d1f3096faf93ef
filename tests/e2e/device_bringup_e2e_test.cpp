// Device bring-up through the veRodove program with simulated instruments in other
// processes: programming an instrument that runs no image, the group roots in their order,
// giving up a silent instrument and bringing it back, two instruments side by side, and the
// lines of twelve brought up together.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "simulator_server_fixture.h"

namespace trlab::e2e {
namespace {

class DeviceBringUpE2E : public SimulatorServerE2E {
  protected:
    void start(const std::vector<std::string>& simArgs) {
        ASSERT_NO_FATAL_FAILURE(startSimulator(simArgs));
        startServer({"--debug", "1"});
        connectClient();
    }

    // The names a listing of `path` gives.
    std::vector<std::string> list(const std::string& path) {
        std::string received;
        sendText(client_, "ls " + path + "\n");
        // One name per line; the listing is complete when nothing more follows for a moment.
        readUntil(client_, "\n", received, std::chrono::seconds(2));
        readUntil(client_, "\n\n\n", received, std::chrono::milliseconds(150));
        std::vector<std::string> names;
        std::size_t at = 0;
        for (std::size_t end; (end = received.find('\n', at)) != std::string::npos; at = end + 1) {
            if (end > at) {
                names.push_back(received.substr(at, end - at));
            }
        }
        return names;
    }

    bool listed(const std::string& name) {
        const auto names = list("/");
        return std::find(names.begin(), names.end(), name) != names.end();
    }

    bool logged(const std::string& text,
                std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        return waitFor([&]() { return server_->log().find(text) != std::string::npos; }, limit);
    }
};

TEST_F(DeviceBringUpE2E, InstrumentWithoutImageIsProgrammedAndShowsItsGroups) {
    start({"--serial", "1234", "--no-image"});
    ASSERT_TRUE(logged("PushDeviceMessage: 'DEV1234', 1.")) << server_->log();
    const std::string log = server_->log();
    std::size_t at = 0;
    for (const char* step :
         {"Firmware Version: 2.10.", "Got QXSerial: 1234", "No bitstream running.",
          "Program bitstream.", "EncFX2Configure done with PIC flags 0x88", "FEATURELIST_DONE!",
          "PushDeviceMessage: 'DEV1234', 1."}) {
        const std::size_t found = log.find(step, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << step << "\n" << log;
        at = found;
    }
    EXPECT_EQ(list("/dev1234"), (std::vector<std::string>{
                                    "CLOCKBASE", "SYSTEM", "FEATURES", "STATUS", "STATS", "DEMODS",
                                    "OSCS", "MODS", "PLLS", "PIDS", "IMPS", "SIGINS", "SIGOUTS",
                                    "SCOPES", "DIOS", "AUXINS", "AUXOUTS", "CPUS", "XPORTS"}));
}

TEST_F(DeviceBringUpE2E, SilentInstrumentIsGivenUpAndComesBack) {
    start({"--serial", "1300"});
    ASSERT_TRUE(logged("FEATURELIST_DONE!")) << server_->log();
    ASSERT_EQ(simControl(control_, "mute kt5-1300 on"), "OK\n");
    ASSERT_TRUE(logged("Device does no more receive write data.", std::chrono::seconds(40)))
        << server_->log();
    EXPECT_NE(server_->log().find("Warning: Clearing bulk pipes ... (51)"), std::string::npos);
    ASSERT_EQ(simControl(control_, "mute kt5-1300 off"), "OK\n");
    ASSERT_TRUE(waitFor([&]() { return occurrences(server_->log(), "FEATURELIST_DONE!") == 2; }))
        << server_->log();
    EXPECT_TRUE(waitFor([&]() { return listed("DEV1300"); }));
    EXPECT_TRUE(server_->running());
}

TEST_F(DeviceBringUpE2E, TwoInstrumentsRunSideBySide) {
    start({"--serial", "2000", "--count", "2"});
    ASSERT_TRUE(waitFor([&]() { return listed("DEV2000") && listed("DEV2001"); }))
        << server_->log();
    ASSERT_EQ(simControl(control_, "unplug kt5-2000"), "OK\n");
    ASSERT_TRUE(waitFor([&]() { return !listed("DEV2000"); })) << server_->log();
    EXPECT_TRUE(listed("DEV2001"));
    std::string received;
    sendText(client_, "/dev2001/clockbase ?\n");
    EXPECT_TRUE(readUntil(client_, "/DEV2001/CLOCKBASE: 210000000\r\n", received)) << received;
    ASSERT_EQ(simControl(control_, "plug kt5-2000"), "OK\n");
    EXPECT_TRUE(waitFor([&]() { return listed("DEV2000") && listed("DEV2001"); }))
        << server_->log();
}

// Twelve impedance instruments without calibration files, brought up at once: each writes
// both missing files' lines with their paths, whole. The lines of one place in the code were
// summed past three instruments, and the later instruments' paths were lost.
TEST_F(DeviceBringUpE2E, InstrumentsBroughtUpTogetherEachWriteTheirCalibrationLinesWhole) {
    constexpr int kInstruments = 12;
    constexpr int kFirst = 3000;
    const auto settings = folder_.path / "config";
    ASSERT_NO_FATAL_FAILURE(startSimulator({"--type", "KT5IS", "--serial", std::to_string(kFirst),
                                            "--count", std::to_string(kInstruments)}));
    ProcessOptions options;
    options.environment.push_back("XDG_CONFIG_HOME=" + settings.string());
    startServer({"--debug", "1"}, options);
    for (int serial = kFirst; serial < kFirst + kInstruments; ++serial) {
        ASSERT_TRUE(deviceAnnounced(std::to_string(serial))) << serial << "\n" << server_->log();
    }
    const std::string log = server_->log();
    const auto calibrations = settings / "Tessaro Labs" / "Corvane" / "veRodove";
    for (int serial = kFirst; serial < kFirst + kInstruments; ++serial) {
        for (const std::string kind : {"Internal", "User"}) {
            const std::string line =
                "] No " + std::string(kind == "User" ? "user" : "internal") +
                " impedance calibration data found in " +
                (calibrations / (kind + "Calibration_DEV" + std::to_string(serial) + ".cal"))
                    .string() +
                "\n";
            EXPECT_EQ(occurrences(log, line), 1u) << line << log;
        }
    }
}

}  // namespace
}  // namespace trlab::e2e
