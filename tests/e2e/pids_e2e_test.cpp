// The PID controllers through the veRodove program and a simulated instrument in another
// process: the tree a client lists, each setting's echo and the register word (followed by the
// PID update register) that reaches the instrument, the rate, and a PID that locks an
// auxiliary output onto its set-point while its ERROR and SHIFT nodes report the lock.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "simulator_server_fixture.h"

namespace trlab::e2e {
namespace {

constexpr std::uint32_t kCommonBase = 0x08150000;
constexpr std::uint32_t kPidBase = 0x08151000;
constexpr std::uint32_t kPidStride = 0x100;

class PidsE2E : public SimulatorServerE2E {
  protected:
    void start(const std::string& serial) {
        serial_ = serial;
        ASSERT_NO_FATAL_FAILURE(startSimulator({"--serial", serial}));
        startServer({"--debug", "1"});
        ASSERT_NO_FATAL_FAILURE(connectClient());
        ASSERT_TRUE(waitFor(
            [&]() {
                return server_->log().find("PushDeviceMessage: 'DEV" + serial + "', 1.") !=
                       std::string::npos;
            },
            std::chrono::seconds(40)))
            << server_->log();
    }

    std::string dev() const { return "/dev" + serial_; }

    std::vector<std::string> list(const std::string& path) {
        std::string received;
        sendText(client_, "ls " + dev() + "/" + path + "\n");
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

    // Sends "<node> <value>" ("?" for a get) and returns the value of the next line for the
    // node; lines for other nodes (subscriptions) before it are dropped.
    std::string line(const std::string& node, const std::string& value) {
        sendText(client_, dev() + "/" + node + " " + value + "\n");
        return nextValue(node);
    }
    std::string nextValue(const std::string& node) {
        std::string head = "/DEV" + serial_ + "/" + node + ": ";
        for (char& c : head) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        for (;;) {
            const std::size_t end = inbox_.find("\r\n");
            if (end == std::string::npos) {
                std::string more;
                if (!readUntil(client_, "\r\n", more)) {
                    ADD_FAILURE() << "no value for " << node << " in " << inbox_;
                    return {};
                }
                inbox_ += more;
                continue;
            }
            const std::string text = inbox_.substr(0, end);
            inbox_.erase(0, end + 2);
            if (text.rfind(head, 0) == 0) {
                return text.substr(head.size());
            }
        }
    }
    double number(const std::string& node, const std::string& value = "?") {
        return std::strtod(line(node, value).c_str(), nullptr);
    }

    // Waits until the instrument has seen a write of `bytes` (little-endian hex) at `address`.
    bool written(std::uint32_t address, const std::string& bytes) {
        char text[64];
        std::snprintf(text, sizeof text, "W 0x%08x %s\n", address, bytes.c_str());
        return waitFor([&]() {
            return simControl(control_, "trace kt5-" + serial_).find(text) != std::string::npos;
        });
    }

    std::string serial_;
    std::string inbox_;
};

TEST_F(PidsE2E, ListingFollowsTheControllersOrder) {
    start("2901");
    EXPECT_EQ(list("pids"), (std::vector<std::string>{"0", "1", "2", "3"}));
    EXPECT_EQ(list("pids/2"),
              (std::vector<std::string>{"INPUT", "INPUTCHANNEL", "OUTPUT", "OUTPUTCHANNEL",
                                        "OUTPUTDEFAULTENABLE", "OUTPUTDEFAULT", "MONITOROFFSET",
                                        "MONITORSCALE", "P", "I", "D", "SETPOINT",
                                        "SETPOINTSELECT", "ERROR", "CENTER", "RANGE", "SHIFT",
                                        "ENABLE", "RATE", "TIPPROTECT"}));
    EXPECT_EQ(list("pids/0/tipprotect"),
              (std::vector<std::string>{"ENABLE", "PLL", "ACTIVE", "ACTIVETIMECONSTANT",
                                        "ACTIVETHRESHOLD", "INACTIVETIMECONSTANT",
                                        "INACTIVETHRESHOLD"}));
}

TEST_F(PidsE2E, SettingsEchoAndReachTheInstrumentWithTheUpdateRegister) {
    start("2902");
    struct Case {
        const char* node;
        const char* value;
        const char* echo;
        std::uint32_t address;
        const char* word;
    };
    const std::uint32_t pid0 = kPidBase, pid1 = kPidBase + kPidStride;
    // In order: the control word builds up field by field.
    const Case cases[] = {
        {"pids/0/p", "0.1", "0.1000", pid0 + 4, "cdcccc3d"},
        {"pids/0/i", "1e39", "inf", pid0 + 8, "0000807f"},
        {"pids/0/input", "12", "10", pid0, "0a000000"},
        {"pids/0/input", "5", "5", pid0, "05000000"},
        {"pids/0/inputchannel", "9", "3", pid0, "35000000"},  // four aux outputs
        {"pids/0/output", "3", "3", pid0, "35030000"},
        {"pids/0/outputchannel", "2", "2", pid0, "35230000"},
        {"pids/0/enable", "-1", "1", pid0, "35230080"},
        {"pids/0/setpointselect", "7", "3", pid0 + 52, "03000000"},
        {"pids/0/outputdefaultenable", "3", "1", pid0 + 44, "01000000"},
        {"pids/0/tipprotect/pll", "5", "1", pid0 + 56, "00000008"},  // two PLLs
        {"pids/0/tipprotect/enable", "1", "1", pid0 + 56, "00000088"},
        {"pids/1/tipprotect/activethreshold", "2.5", "2.50000", pid1 + 64, "00002040"},
        {"pids/1/monitorscale", "-0.75", "-0.7500", pid1 + 40, "000040bf"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(line(c.node, c.value), c.echo) << c.node << " " << c.value;
        EXPECT_TRUE(written(c.address, c.word)) << c.node << " " << c.word;
    }
    EXPECT_TRUE(written(kCommonBase, "01000000"));
    EXPECT_EQ(line("pids/0/setpointselect", "?"), "3");
    EXPECT_EQ(line("pids/0/inputchannel", "?"), "3");
    EXPECT_EQ(line("pids/0/tipprotect/pll", "?"), "1");
    // The instrument's rate word (1000 updates per second) reaches every PID.
    EXPECT_NEAR(number("pids/3/rate"), 1000.0, 1e-3);
    EXPECT_TRUE(server_->running());
}

TEST_F(PidsE2E, EnabledPidLocksAnAuxOutputOntoItsSetPoint) {
    start("2903");
    // Auxiliary output 0, read back as the input, driven in manual mode.
    EXPECT_EQ(line("pids/0/input", "5"), "5");
    EXPECT_EQ(line("pids/0/inputchannel", "0"), "0");
    EXPECT_EQ(line("pids/0/output", "3"), "3");
    EXPECT_EQ(line("pids/0/outputchannel", "0"), "0");
    EXPECT_EQ(line("pids/0/p", "0.5"), "0.5000");
    EXPECT_EQ(line("pids/0/i", "50"), "50.0000");
    EXPECT_EQ(line("pids/0/d", "0"), "0.0000");
    EXPECT_EQ(line("pids/0/center", "0"), "0.0000");
    EXPECT_EQ(line("pids/0/range", "5"), "5.0000");
    EXPECT_EQ(line("pids/0/setpoint", "1.25"), "1.2500");
    sendText(client_, "subs " + dev() + "/pids/0/error\n");
    EXPECT_EQ(line("pids/0/enable", "1"), "1");
    // The error the PID reports shrinks until it is locked.
    double first = 0.0, last = 1.0;
    bool seenFirst = false;
    EXPECT_TRUE(waitFor([&]() {
        last = std::strtod(nextValue("pids/0/error").c_str(), nullptr);
        if (!seenFirst) {
            first = last;
            seenFirst = true;
        }
        return std::abs(last) < 0.002;
    })) << last;
    EXPECT_GT(first, 0.1);
    EXPECT_NEAR(number("pids/0/shift"), 1.25, 0.005);
    EXPECT_NEAR(number("auxouts/0/value"), 1.25, 0.005);
    EXPECT_EQ(line("pids/0/enable", "?"), "1");
}

}  // namespace
}  // namespace trlab::e2e
