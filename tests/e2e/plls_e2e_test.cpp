// The PLL settings through the veRodove program and a simulated instrument in another
// process: the PLLs a client lists per feature version and demodulator count, the values the
// instrument reports at power on, values set over TCP with their echoes and the register words
// that reach the instrument, and the phase error published on every delivery, settling once an
// enabled PLL locks its oscillator onto a signal 500 Hz off, the oscillator's frequency
// following, a demodulator on that oscillator seeing the lock happen, and the client docs'
// recipe for the loop's gains and filter giving the damping it names.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "../support/pll_linear_loop.h"
#include "demod_stream_client.h"
#include "device_session_fixture.h"
#include "device_values.h"

namespace trlab::e2e {
namespace {

constexpr std::uint32_t kPllBase = 0x08140000;
constexpr std::uint32_t kPllStride = 0x100;
constexpr std::uint32_t kDemod6 = 0x08100000 + 6 * 0x100;
constexpr std::uint32_t kDemod7 = 0x08100000 + 7 * 0x100;

const std::vector<std::string> kFullLeaves = {
    "ADCSELECT",   "AUTOCENTER",       "FREQCENTER",   "RATE",    "FREQRANGE", "ENABLE",
    "ERROR",       "AUTOTIMECONSTANT", "TIMECONSTANT", "AUTOPID", "P",         "I",
    "D",           "FREQDELTA",        "ADCTHRESHOLD", "AUXAVG",  "SETPOINT",  "OSCSELECT",
    "DEMODSELECT", "HARMONIC",         "ORDER"};

class PllsE2E : public DeviceSessionE2E {
  protected:
    // A binary client (`s`) subscribed to demodulator 0's samples, once the first 100 have come
    // (into `samples`).
    std::unique_ptr<BinarySampleReader> subscribeDemod0(int& s,
                                                        std::vector<QXDemodSample>& samples) {
        s = openBinaryClient(port_, *server_);
        EXPECT_GE(s, 0);
        sendText(s, binaryRequest(11, 1, pathArgument(dev() + "/demods/0/sample")));
        auto reader = std::make_unique<BinarySampleReader>(s);
        EXPECT_TRUE(waitFor([&]() {
            reader->read(samples, std::chrono::milliseconds(20));
            return samples.size() >= 100;
        }));
        return reader;
    }
};

TEST_F(PllsE2E, ListsFullPllsWithDemodulators6And7) {
    start("5201");
    EXPECT_EQ(list("plls"), (std::vector<std::string>{"0", "1"}));
    EXPECT_EQ(list("plls/0"), kFullLeaves);
    EXPECT_EQ(list("plls/1"), kFullLeaves);
    // The instrument's power-on registers replaced the initial values.
    EXPECT_EQ(get("plls/0/auxavg"), "8");
    EXPECT_EQ(get("plls/0/timeconstant"), "0.071153");
    EXPECT_EQ(get("plls/0/freqcenter"), "1000000.00000");
    EXPECT_EQ(get("plls/0/adcthreshold"), "100");
    EXPECT_EQ(get("plls/0/autopid"), "0");
    EXPECT_EQ(get("plls/1/harmonic"), "1");
    EXPECT_EQ(get("plls/1/order"), "4");
    EXPECT_EQ(get("plls/1/oscselect"), "1");
    EXPECT_EQ(get("plls/1/demodselect"), "7");
    EXPECT_EQ(get("plls/1/rate"), "1842105.2632");
}

TEST_F(PllsE2E, OtherVersionsListTheReducedPlls) {
    start("5202", {"--plls-version", "1", "--plls", "3"});
    EXPECT_EQ(list("plls"), (std::vector<std::string>{"0", "1", "2"}));
    const std::vector<std::string> reduced = {
        "ADCSELECT",    "FREQCENTER", "RATE",        "ENABLE",   "ERROR",
        "ADCTHRESHOLD", "OSCSELECT",  "DEMODSELECT", "HARMONIC", "ORDER"};
    EXPECT_EQ(list("plls/1"), reduced);
    EXPECT_EQ(list("plls/2"), (std::vector<std::string>(reduced.begin(), reduced.end() - 2)));
    // Version 1 keeps the centre frequency the instrument has.
    EXPECT_EQ(set("plls/0/freqcenter", "5000"), "1000000.00000");
}

TEST_F(PllsE2E, EightDemodulatorsLeaveThePllsWithoutHarmonicAndOrder) {
    start("5203", {"--demods", "8"});
    EXPECT_EQ(list("plls/0"),
              (std::vector<std::string>(kFullLeaves.begin(), kFullLeaves.end() - 2)));
}

TEST_F(PllsE2E, SettingsEchoAndReachTheInstrument) {
    start("5204");
    struct Case {
        const char* node;
        const char* value;
        const char* echo;
        std::uint32_t address;
        std::uint64_t word;
        int size;
    };
    const std::uint32_t pll1 = kPllBase + kPllStride;
    const Case cases[] = {
        {"plls/1/p", "200", "199.99", pll1 + 44, 0x402CF, 4},
        {"plls/1/p", "-1e300", "-36458.33", pll1 + 44, 0x60000, 4},
        {"plls/1/i", "1", "1.00", pll1 + 48, 0x505F2, 4},
        {"plls/1/i", "1e6", "1000012.72", pll1 + 48, 0x83E74, 4},
        {"plls/1/d", "1e-5", "0.00001", pll1 + 52, 0x108E7, 4},
        {"plls/1/timeconstant", "1", "0.999808", pll1 + 40, 0x247, 4},
        {"plls/1/freqcenter", "1000", "1000.00000", pll1 + 4, 1340357032, 8},
        {"plls/1/freqcenter", "1e9", "100000000.00000", pll1 + 4, 134035703195550, 8},
        {"plls/1/freqrange", "1e8", "100000000.00000", pll1 + 12, 67017851597775, 8},
        {"plls/1/setpoint", "90", "90.00", pll1 + 72, 32767, 4},
        {"plls/1/setpoint", "-1e300", "-180.00", pll1 + 72, 0xFFFF0001, 4},
        {"plls/1/adcselect", "9", "5", pll1 + 0, 5, 4},
        {"plls/1/adcthreshold", "-5000", "-4096", pll1 + 64, 0x1000, 4},
        {"plls/1/auxavg", "100", "64", pll1 + 68, 6, 4},
        {"plls/1/autocenter", "1", "1", pll1 + 28, 1, 4},
        {"plls/1/autopid", "1", "1", pll1 + 32, 0, 4},
        {"plls/1/autotimeconstant", "1", "1", pll1 + 36, 0, 4},
        {"plls/1/enable", "5", "1", pll1 + 20, 1, 4},
        {"plls/1/enable", "0", "0", pll1 + 20, 0, 4},
        {"plls/0/harmonic", "5", "2", kDemod6 + 20, 2 * 128, 4},
        {"plls/1/order", "12", "8", kDemod7 + 4, 7, 4},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(simControl(control_, "cleartrace " + sim()), "OK\n");
        EXPECT_EQ(set(c.node, c.value), c.echo) << c.node << " " << c.value;
        EXPECT_EQ(get(c.node), c.echo) << c.node;
        EXPECT_TRUE(written(c.address, hexBytes(c.word, c.size)))
            << c.node << " " << c.value << "\n"
            << simControl(control_, "trace " + sim());
    }
    // RATE only answers its value; nothing reaches the instrument.
    ASSERT_EQ(simControl(control_, "cleartrace " + sim()), "OK\n");
    EXPECT_EQ(set("plls/0/rate", "5"), "1842105.2632");
    EXPECT_EQ(simControl(control_, "trace " + sim()).find("W " + hexAddress(kPllBase) + " "),
              std::string::npos);
}

TEST_F(PllsE2E, ErrorIsPublishedOnEveryDeliveryAndSettlesOnceEnabled) {
    // The test signal on signal input 1 lies 500 Hz above the oscillators.
    start("5205", {"--signal", "1,1000500,0"});
    const int watcher = connectWhenListening(port_, *server_);
    ASSERT_GE(watcher, 0);
    std::string received;
    ASSERT_TRUE(readUntil(watcher, "\r\n", received));
    sendText(watcher, "subs " + dev() + "/plls/0/error\n");
    const std::string line = DEV() + "/PLLS/0/ERROR: ";
    const std::string push = "push " + sim() + " " + hexAddress(kPllBase + 24) + " ";

    // The subscription is in place once a pushed error arrives.
    received.clear();
    ASSERT_TRUE(waitFor([&]() {
        return simControl(control_, push + hexBytes(0x1FFFF, 4)) == "OK\n" &&
               readUntil(watcher, line, received, std::chrono::milliseconds(300));
    })) << received;
    // The same word twice is published twice.
    readUntil(watcher, "never", received, std::chrono::milliseconds(200));
    received.clear();
    ASSERT_EQ(simControl(control_, push + hexBytes(0xFFFF1000, 4)), "OK\n");
    ASSERT_EQ(simControl(control_, push + hexBytes(0xFFFF1000, 4)), "OK\n");
    EXPECT_TRUE(waitFor([&]() {
        readUntil(watcher, "never", received, std::chrono::milliseconds(20));
        return occurrences(received, line + "-168.750\r\n") >= 2;
    })) << received;
    EXPECT_EQ(occurrences(received, line), 2u) << received;

    // Enabled on that input with gains that lock (a loop of about 200 Hz behind a 100 us
    // detector), the instrument delivers its error as the loop settles; oscillator 0 follows,
    // and the server reports where it runs.
    EXPECT_EQ(set("plls/0/adcselect", "1"), "1");
    EXPECT_EQ(set("plls/0/timeconstant", "0.0001"), "0.000100");
    EXPECT_EQ(set("plls/0/order", "2"), "2");
    EXPECT_EQ(set("plls/0/p", "7"), "7.00");
    EXPECT_EQ(set("plls/0/i", "4400"), "4399.84");
    received.clear();
    EXPECT_EQ(set("plls/0/enable", "1"), "1");
    std::vector<double> errors;
    EXPECT_TRUE(waitFor([&]() {
        readUntil(watcher, "never", received, std::chrono::milliseconds(20));
        errors.clear();
        for (std::size_t at = received.find(line); at != std::string::npos;
             at = received.find(line, at + 1)) {
            if (received.find("\r\n", at) != std::string::npos) {
                errors.push_back(std::stod(received.substr(at + line.size())));
            }
        }
        return errors.size() >= 60;
    })) << received;
    ASSERT_GE(errors.size(), 60u);
    for (std::size_t i = errors.size() - 16; i < errors.size(); ++i) {
        EXPECT_LT(std::fabs(errors[i]), 1.0) << i;
    }
    const auto near = [&](const std::string& node, double hz) {
        return waitFor([&]() { return std::fabs(std::stod(get(node)) - hz) < 0.01; });
    };
    EXPECT_TRUE(near("oscs/0/freq", 1000500.0)) << get("oscs/0/freq");
    EXPECT_TRUE(near("plls/0/freqdelta", 500.0)) << get("plls/0/freqdelta");
    EXPECT_TRUE(near("demods/0/freq", 1000500.0)) << get("demods/0/freq");
    ::close(watcher);
    EXPECT_TRUE(server_->running());
}

// A demodulator on the oscillator a PLL drives follows the loop at its steps: its samples'
// frequency walks from the centre to the signal's in many small steps, not once per 10 ms, and
// reaches it (within 1 Hz) in the lock time the client docs give for these gains, about 6 ms;
// soon after, its phase stands still.
TEST_F(PllsE2E, ADemodulatorOnTheOscillatorShowsTheLockInItsSamples) {
    start("5206", {"--signal", "1,1000500,0"});
    EXPECT_EQ(set("demods/0/adcselect", "1"), "1");
    EXPECT_EQ(set("demods/0/oscselect", "0"), "0");
    EXPECT_EQ(set("demods/0/timeconstant", "0.0001"), "0.00010001");
    EXPECT_FALSE(set("demods/0/rate", "100000").empty());
    EXPECT_EQ(set("demods/0/enable", "1"), "1");
    EXPECT_EQ(set("plls/0/adcselect", "1"), "1");
    EXPECT_EQ(set("plls/0/timeconstant", "0.0001"), "0.000100");
    EXPECT_EQ(set("plls/0/order", "2"), "2");
    EXPECT_EQ(set("plls/0/p", "7"), "7.00");
    EXPECT_EQ(set("plls/0/i", "4400"), "4399.84");
    int s = -1;
    std::vector<QXDemodSample> samples;
    std::unique_ptr<BinarySampleReader> subscribed;
    ASSERT_NO_FATAL_FAILURE(subscribed = subscribeDemod0(s, samples));
    ASSERT_GE(s, 0);
    BinarySampleReader& reader = *subscribed;
    EXPECT_EQ(set("plls/0/enable", "1"), "1");
    // Until 50 ms of samples at the signal's frequency have come.
    const auto locked = [](const QXDemodSample& x) {
        return std::fabs(x.frequency - 1000500.0) < 1.0;
    };
    EXPECT_TRUE(waitFor([&]() {
        reader.read(samples, std::chrono::milliseconds(20));
        std::size_t run = 0;
        for (auto it = samples.rbegin(); it != samples.rend() && locked(*it); ++it) {
            ++run;
        }
        return run >= 5000;
    }));
    ::close(s);
    std::size_t moved = 0;
    while (moved < samples.size() && samples[moved].frequency == samples.front().frequency) {
        ++moved;
    }
    ASSERT_LT(moved, samples.size());
    EXPECT_NEAR(samples.front().frequency, 1e6, 0.01);
    std::size_t lock = samples.size();
    while (lock > moved && locked(samples[lock - 1])) {
        --lock;
    }
    const auto ms = [&](std::size_t k) {
        return static_cast<double>(samples[k].timeStamp - samples[moved].timeStamp) / 210e3;
    };
    EXPECT_GT(ms(lock), 3.0);
    EXPECT_LT(ms(lock), 9.0);
    std::set<double> frequencies;
    for (std::size_t k = moved; k < lock; ++k) {
        frequencies.insert(samples[k].frequency);
    }
    EXPECT_GT(frequencies.size(), 100u) << "the frequency in steps of the loop";
    // Locked: the phase stands still over the last 20 ms.
    const double phase = std::atan2(samples.back().y, samples.back().x);
    for (std::size_t k = samples.size() - 2000; k < samples.size(); ++k) {
        EXPECT_NEAR(std::remainder(std::atan2(samples[k].y, samples[k].x) - phase, 2 * M_PI), 0.0,
                    0.02)
            << k;
    }
    EXPECT_TRUE(server_->running());
}

// The client docs' recipe for a loop of natural frequency w, followed as written: the gains of
// damping 1, P = 2 w / 360, I = w^2 / 360, and ORDER x TIMECONSTANT = 1 / (20 w), with its
// example (a loop of 40 Hz, w = 251 rad/s: ORDER 2, TIMECONSTANT 100 us, P 1.4, I 175, the
// test signal 500 Hz above 1 MHz on input 1). Locked, the input's phase is kicked by 90
// degrees; a demodulator on the oscillator with the loop's filter shows the kick and the swing
// back past the lock. That undershoot is the linear model's for these settings (second-order
// loop and the filter's sections) within 2 points, and the one the docs name: 14.5 %, damping
// 0.95 as their table gives it for the filter's lag (13.5 % at damping 1, with no filter).
TEST_F(PllsE2E, TheDocsRecipeGivesTheDampingItNames) {
    start("5207", {"--signal", "1,1000500,0"});
    EXPECT_EQ(set("demods/0/adcselect", "1"), "1");
    EXPECT_EQ(set("demods/0/oscselect", "0"), "0");
    EXPECT_EQ(set("demods/0/order", "2"), "2");
    EXPECT_EQ(set("demods/0/timeconstant", "100e-6"), "0.00010001");
    EXPECT_FALSE(set("demods/0/rate", "30000").empty());
    EXPECT_EQ(set("demods/0/enable", "1"), "1");
    EXPECT_EQ(set("plls/0/adcselect", "1"), "1");
    EXPECT_EQ(set("plls/0/order", "2"), "2");
    const double filter = std::stod(set("plls/0/timeconstant", "100e-6"));
    const double p = std::stod(set("plls/0/p", "1.4"));
    const double i = std::stod(set("plls/0/i", "175"));
    // The recipe: w from I, P for damping 1, the filter's lag a twentieth of 1 / w.
    const double w = std::sqrt(360.0 * i);
    EXPECT_NEAR(w, 2 * M_PI * 40.0, 1.0);
    EXPECT_NEAR(360.0 * p / (2.0 * w), 1.0, 0.01);
    EXPECT_NEAR(2 * filter * w, 1.0 / 20, 0.001);

    int s = -1;
    std::vector<QXDemodSample> samples;
    std::unique_ptr<BinarySampleReader> subscribed;
    ASSERT_NO_FATAL_FAILURE(subscribed = subscribeDemod0(s, samples));
    ASSERT_GE(s, 0);
    BinarySampleReader& reader = *subscribed;
    EXPECT_EQ(set("plls/0/enable", "1"), "1");
    const auto degrees = [](const QXDemodSample& x) { return std::atan2(x.y, x.x) * 180.0 / M_PI; };
    // Locked: 50 ms of samples at the signal's frequency, their phase standing still.
    const auto locked = [&]() {
        return waitFor([&]() {
            reader.read(samples, std::chrono::milliseconds(20));
            std::size_t run = 0;
            for (auto it = samples.rbegin();
                 it != samples.rend() && std::fabs(it->frequency - 1000500.0) < 0.01 &&
                 std::fabs(degrees(*it)) < 0.05;
                 ++it) {
                ++run;
            }
            return run >= 1500;
        });
    };
    // A kick of the signal's phase by another 90 degrees, and 60 ms after it. A simulator that
    // cannot keep up with its loop (a busy machine) skips the time it fell behind by, more than
    // 0.5 s, and the demodulator loses its samples of it: a kick whose 60 ms are not whole is
    // taken again once the loop has locked anew. Samples the simulator makes only as they leave
    // its FIFO, long after their time (a host far behind), take the signal as it is then, and
    // may show the kick before the loop saw it: the response counts from the loop's answer (its
    // frequency moved), which follows the kick the loop saw within a sample, and comes within
    // the 60 ms; a kick it did not answer in them is taken again too.
    std::size_t kick = 0;
    std::size_t answer = 0;
    bool answered = false;
    std::string attempts;  // why each kick was taken again
    for (int attempt = 1; attempt <= 20 && !answered; ++attempt) {
        ASSERT_TRUE(locked()) << attempt;
        kick = samples.size();
        ASSERT_EQ(simControl(control_, "signal " + sim() + " 1 1000500 " +
                                           std::to_string(attempt * M_PI / 2)),
                  "OK\n");
        ASSERT_TRUE(waitFor([&]() {
            reader.read(samples, std::chrono::milliseconds(20));
            while (kick < samples.size() && std::fabs(degrees(samples[kick])) < 1.0) {
                ++kick;
            }
            return kick < samples.size() &&
                   samples.back().timeStamp - samples[kick].timeStamp > 60e-3 * kDeviceClockHz;
        }));
        const std::uint64_t period = samples[kick - 1].timeStamp - samples[kick - 2].timeStamp;
        bool whole = true;
        for (std::size_t k = kick - 1;
             k + 1 < samples.size() &&
             samples[k + 1].timeStamp - samples[kick].timeStamp < 60e-3 * kDeviceClockHz;
             ++k) {
            whole = whole && samples[k + 1].timeStamp - samples[k].timeStamp == period;
        }
        for (std::size_t k = kick;
             whole && k < samples.size() && !answered &&
             samples[k].timeStamp - samples[kick].timeStamp < 60e-3 * kDeviceClockHz;
             ++k) {
            answered = std::fabs(samples[k].frequency - samples[kick - 1].frequency) > 10.0;
            answer = k;
        }
        attempts += whole ? (answered ? "" : " unanswered") : " not whole";
    }
    ASSERT_TRUE(answered) << attempts;
    ::close(s);
    double peak = 0.0, deepest = 0.0, deepestAt = 0.0;
    for (std::size_t k = kick; k < samples.size(); ++k) {
        const double e = degrees(samples[k]);
        peak = std::max(peak, e);
        if (e < deepest) {
            deepest = e;
            deepestAt = static_cast<double>(samples[k].timeStamp - samples[answer].timeStamp) /
                        kDeviceClockHz;
        }
    }
    const double undershoot = 100.0 * -deepest / 90.0;
    const test::PllKickResponse linear = test::PllKickResponseOf(p, i, 2, filter);
    EXPECT_NEAR(100.0 * linear.undershoot, 14.5, 0.1) << "the figure the docs give";
    EXPECT_NEAR(undershoot, 100.0 * linear.undershoot, 2.0) << "peak " << peak;
    EXPECT_NEAR(undershoot, 14.6, 2.0) << "damping 0.95, the docs' table";
    EXPECT_NEAR(deepestAt, linear.undershootAt, 0.1 * linear.undershootAt);
    EXPECT_TRUE(server_->running());
}

}  // namespace
}  // namespace trlab::e2e
