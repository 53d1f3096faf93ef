// The accessory ports through the veRodove program and a simulated instrument in another
// process: AVAILABLE of both branches follows amplifiers plugged into and pulled from the
// instrument while it runs, and transimpedance amplifier settings set over TCP echo and reach
// the amplifier's registers through the command channel.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "simulator_server_fixture.h"

namespace trlab::e2e {
namespace {

class XportsE2E : public SimulatorServerE2E {
  protected:
    void start(const std::string& serial, std::vector<std::string> simArgs = {}) {
        serial_ = serial;
        simArgs.insert(simArgs.begin(), {"--serial", serial});
        ASSERT_NO_FATAL_FAILURE(startSimulator(simArgs));
        startServer({"--debug", "1"});
        connectClient();
        ASSERT_TRUE(deviceAnnounced(serial)) << server_->log();
    }

    std::string dev() const { return "/dev" + serial_; }
    std::string DEV() const { return "/DEV" + serial_; }
    std::string sim() const { return "kt5-" + serial_; }

    // The value text of the one line that `command` on `node` (below the device) answers.
    std::string ask(const std::string& node, const std::string& command) {
        std::string received;
        sendText(client_, dev() + "/" + node + " " + command + "\n");
        const std::string prefix = DEV() + "/" + upper(node) + ": ";
        if (!readUntil(client_, "\r\n", received) || received.rfind(prefix, 0) != 0) {
            ADD_FAILURE() << node << " " << command << " -> " << received;
            return {};
        }
        return received.substr(prefix.size(), received.size() - prefix.size() - 2);
    }
    std::string get(const std::string& node) { return ask(node, "?"); }
    std::string set(const std::string& node, const std::string& value) { return ask(node, value); }

    // Waits until the instrument has seen a write of `bytes` (hex) at `address`.
    bool written(std::uint32_t address, const std::string& bytes) {
        char text[16];
        std::snprintf(text, sizeof text, "0x%08x", address);
        const std::string line = std::string("W ") + text + " " + bytes + "\n";
        return waitFor([&]() {
            return simControl(control_, "trace " + sim()).find(line) != std::string::npos;
        });
    }
    // Waits until a get of `node` answers `value`.
    bool becomes(const std::string& node, const std::string& value) {
        return waitFor([&]() { return get(node) == value; });
    }
    // Waits until the amplifier on `port` works with `value` in register `reg`.
    bool amplifierHas(int port, int reg, std::uint32_t value) {
        const std::string line = "reg" + std::to_string(reg) + "=" + std::to_string(value) + "\n";
        return waitFor([&]() {
            return simControl(control_, "accessory " + sim() + " " + std::to_string(port))
                       .find(line) != std::string::npos;
        });
    }
    void plug(int port, const std::string& kind) {
        ASSERT_EQ(simControl(control_, "accessory " + sim() + " " + std::to_string(port) + " " +
                                           kind),
                  "OK\n");
    }

    static std::string upper(std::string text) {
        for (char& c : text) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        return text;
    }

    std::string serial_;
};

TEST_F(XportsE2E, AvailableFollowsAmplifiersPluggedWhileRunning) {
    start("5301", {"--xport", "0=tamp"});
    EXPECT_TRUE(becomes("xports/0/tamp/available", "1"));
    EXPECT_EQ(get("xports/0/camp/available"), "0");
    EXPECT_EQ(get("xports/1/tamp/available"), "0");

    ASSERT_NO_FATAL_FAILURE(plug(0, "none"));
    EXPECT_TRUE(becomes("xports/0/tamp/available", "0"));
    ASSERT_NO_FATAL_FAILURE(plug(1, "camp"));
    EXPECT_TRUE(becomes("xports/1/camp/available", "1"));
    EXPECT_EQ(get("xports/1/tamp/available"), "0");
    ASSERT_NO_FATAL_FAILURE(plug(0, "tamp"));
    EXPECT_TRUE(becomes("xports/0/tamp/available", "1"));
    EXPECT_TRUE(server_->running());
}

TEST_F(XportsE2E, CurrentAmplifierSettingsReachTheControlRegisterFourFold) {
    constexpr std::uint32_t kPort1Control = 0x08330000 + 0x40;
    start("5303", {"--xport", "1=camp"});
    ASSERT_TRUE(becomes("xports/1/camp/available", "1"));
    EXPECT_EQ(set("xports/1/camp/r", "999"), "1000");
    EXPECT_EQ(set("xports/1/camp/gain", "10"), "10");
    EXPECT_EQ(set("xports/1/camp/dc", "1"), "1");
    EXPECT_EQ(get("xports/1/camp/r"), "1000");
    EXPECT_TRUE(written(kPort1Control, "8403840384038403"))
        << simControl(control_, "trace " + sim());
}

TEST_F(XportsE2E, TransimpedanceSettingsEchoAndReachTheAmplifier) {
    start("5302", {"--xport", "1=tamp"});
    ASSERT_TRUE(becomes("xports/1/tamp/available", "1"));
    struct Case {
        const char* node;
        const char* value;
        const char* echo;
        int reg;
        std::uint32_t word;
    };
    const Case cases[] = {
        {"xports/1/tamp/0/currentgain", "100000", "100000", 2, 3},
        {"xports/1/tamp/1/currentgain", "60000000", "100000000", 6, 6},
        {"xports/1/tamp/0/voltagegain", "10", "10", 3, 0},
        {"xports/1/tamp/1/dc", "0", "0", 8, 0},
        {"xports/1/tamp/0/offset", "0.005", "0.005", 5, 16383},
        {"xports/1/tamp/biasout", "2.5", "2.500", 1, 24575},
        {"xports/1/tamp/extbias", "1", "1", 0, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(set(c.node, c.value), c.echo) << c.node;
        EXPECT_EQ(get(c.node), c.echo) << c.node;
        EXPECT_TRUE(amplifierHas(1, c.reg, c.word))
            << c.node << "\n"
            << simControl(control_, "accessory " + sim() + " 1");
    }

    // Without an amplifier a set is echoed but neither kept nor sent.
    EXPECT_EQ(set("xports/0/tamp/0/currentgain", "100"), "100");
    EXPECT_EQ(get("xports/0/tamp/0/currentgain"), "1000");
}

}  // namespace
}  // namespace trlab::e2e
