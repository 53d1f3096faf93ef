// The PID controllers through the veRodove program and a simulated instrument in another
// process: the tree a client lists, each setting's echo and the register word (followed by the
// PID update register) that reaches the instrument, the rate, and a PID that locks an
// auxiliary output onto its set-point while its ERROR and SHIFT nodes report the lock.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "device_session_fixture.h"

namespace trlab::e2e {
namespace {

constexpr std::uint32_t kCommonBase = 0x08150000;
constexpr std::uint32_t kPidBase = 0x08151000;
constexpr std::uint32_t kPidStride = 0x100;

class PidsE2E : public DeviceSessionE2E {
  protected:
    // Sends "<node> <value>" ("?" for a get) and returns the value of the next line for the
    // node; lines for other nodes (subscriptions) before it are dropped.
    std::string line(const std::string& node, const std::string& value) {
        sendText(client_, dev() + "/" + node + " " + value + "\n");
        return nextValue(node);
    }
    std::string nextValue(const std::string& node) {
        const std::string head = DEV() + "/" + upper(node) + ": ";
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
    // A loop slow enough (about 0.1 s) that the error the client hears first is still large
    // when the instrument catches up on several updates at once on a busy machine.
    EXPECT_EQ(line("pids/0/p", "0.1"), "0.1000");
    EXPECT_EQ(line("pids/0/i", "10"), "10.0000");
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

// Signal output 0 is looped to input 0: a PID on demodulator 0's R driving a mixer channel's
// amplitude of that output closes its loop through the cable and settles R on SETPOINT.
TEST_F(PidsE2E, PidOnRDrivingTheLoopedOutputSettlesOnTheSetPoint) {
    start("2904");
    EXPECT_EQ(line("pids/0/input", "2"), "2");
    EXPECT_EQ(line("pids/0/inputchannel", "0"), "0");
    EXPECT_EQ(line("pids/0/output", "0"), "0");
    // The output channel is a mixer channel of signal output 0 (all oscillators start at the
    // same frequency, so whichever it is plays on demodulator 0's reference).
    const std::string channel = line("pids/0/outputchannel", "0");
    EXPECT_NEAR(number("sigouts/0/range", "1"), 1.0, 1e-9);
    EXPECT_EQ(line("sigouts/0/enables/" + channel, "1"), "1");
    EXPECT_EQ(line("sigouts/0/on", "1"), "1");
    EXPECT_EQ(line("demods/0/adcselect", "0"), "0");
    EXPECT_GT(number("demods/0/timeconstant", "0.001"), 0.0);
    EXPECT_EQ(line("pids/0/p", "0"), "0.0000");
    EXPECT_EQ(line("pids/0/i", "100"), "100.0000");
    EXPECT_EQ(line("pids/0/d", "0"), "0.0000");
    EXPECT_EQ(line("pids/0/center", "0"), "0.0000");
    EXPECT_EQ(line("pids/0/range", "0.7"), "0.7000");
    EXPECT_EQ(line("pids/0/setpoint", "0.3"), "0.3000");  // V rms
    sendText(client_, "subs " + dev() + "/pids/0/error\n");
    EXPECT_EQ(line("pids/0/enable", "1"), "1");
    double last = 1.0;
    EXPECT_TRUE(waitFor([&]() {
        last = std::strtod(nextValue("pids/0/error").c_str(), nullptr);
        return std::abs(last) < 0.001;
    })) << last;
    // 0.3 V rms is 0.424 V peak: that fraction of the 1 V range.
    EXPECT_NEAR(number("pids/0/shift"), 0.3, 0.002);
    EXPECT_NEAR(number("sigouts/0/amplitudes/" + channel), 0.3 * std::sqrt(2.0), 0.003);
}

// A PID that drives an oscillator: the instrument reports the frequency it uses, so OSCS/n/FREQ
// and DEMODS/n/FREQ read it while the PID runs and after it is switched off.
TEST_F(PidsE2E, AnOscillatorAPidDrivesReadsTheFrequencyInUse) {
    start("2905");
    // PID 1 reads oscillator 1's frequency and drives it onto the set-point.
    EXPECT_EQ(line("pids/1/input", "10"), "10");
    EXPECT_EQ(line("pids/1/inputchannel", "1"), "1");
    EXPECT_EQ(line("pids/1/output", "2"), "2");
    EXPECT_EQ(line("pids/1/outputchannel", "1"), "1");
    number("pids/1/p", "0.5");
    number("pids/1/i", "50");
    number("pids/1/d", "0");
    number("pids/1/center", "1000000");
    number("pids/1/range", "1000000");
    number("pids/1/setpoint", "1500000");
    EXPECT_EQ(line("pids/1/enable", "1"), "1");
    const auto reaches = [&](const std::string& node) {
        double hz = 0.0;
        const bool ok = waitFor([&]() {
            hz = number(node);
            return std::abs(hz - 1.5e6) < 1.0;
        });
        EXPECT_TRUE(ok) << node << " " << hz;
    };
    reaches("oscs/1/freq");
    reaches("demods/1/freq");
    EXPECT_EQ(line("pids/1/enable", "0"), "0");
    // The answer to the switch comes before the instrument has seen it, so a push or two of the
    // running PID may still arrive. The frequency it leaves is read by the oscillator and, through
    // the server, by the demodulator alike.
    double oscHz = 0.0, demodHz = 0.0;
    EXPECT_TRUE(waitFor([&]() {
        oscHz = number("oscs/1/freq");
        demodHz = number("demods/1/freq");
        return std::abs(demodHz - oscHz) < 1e-3 && number("oscs/1/freq") == oscHz;
    })) << demodHz << " against " << oscHz;
    EXPECT_NEAR(oscHz, 1.5e6, 1.0);
    EXPECT_EQ(line("pids/1/enable", "?"), "0");
}

}  // namespace
}  // namespace trlab::e2e
